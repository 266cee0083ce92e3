# SPDX-License-Identifier: MIT
"""The machine's batteries, from the sensors kind's power-supply records:
which count, their charge, their draw, and the time left, as every frontend
shows them.

    for battery in machine_batteries(snapshot):
        print(battery.name, battery_share(battery), battery_watts(battery))

and `battery_state` gives them together, as a status bar shows them.
"""

import math

from vantrel import records

# The time constant, in seconds, of the battery rate behind the time left.
BATTERY_SMOOTHING = 60.0


def machine_batteries(snapshot):
    """The batteries that power the machine: any but those of `Device` scope
    (a mouse's, a keyboard's); most laptops' own write no scope."""
    return [supply for supply in records.PowerSupply.all(snapshot)
            if supply.type == "Battery" and supply.scope != "Device"]


def battery_energy(battery):
    """(now, full) in µWh: the energy files, or charge times voltage where
    the battery counts charge; now from the capacity where it is missing."""
    volts = battery.voltage_now
    full = battery.energy_full
    now = battery.energy_now
    if not full and battery.charge_full and volts:
        full = battery.charge_full * volts / 1e6
        now = battery.charge_now * volts / 1e6 if battery.charge_now is not None else None
    if not full:
        return None, None
    if now is None and battery.capacity is not None:
        now = full * battery.capacity / 100
    return now, full


def battery_share(battery):
    """One battery's charge 0..1: its energy (or charge) now of full, else
    its capacity; None when it gives neither."""
    now, full = battery_energy(battery)
    if now is not None:
        return now / full
    return battery.capacity / 100 if battery.capacity is not None else None


def battery_watts(battery):
    """The battery's rate of charge or discharge in W (some drivers write it
    negative while discharging), or None."""
    if battery.power_now is not None:
        return abs(battery.power_now) / 1e6
    if battery.current_now is not None and battery.voltage_now:
        return abs(battery.current_now) * battery.voltage_now / 1e12
    return None


def battery_state(snapshot, state):
    """{share, direction ("+", "-" or "="), watts, hours} of the machine's
    batteries together, or None without one: the charge weighted by each
    battery's full energy, the draw (or charge rate) of all, and the hours
    to empty or to full from the draw smoothed over BATTERY_SMOOTHING."""
    batteries = machine_batteries(snapshot)
    if not batteries:
        return None
    energies = [battery_energy(battery) for battery in batteries]
    known = [(now, full) for now, full in energies if now is not None]
    if known:
        share = sum(now for now, _ in known) / sum(full for _, full in known)
    else:
        capacities = [b.capacity for b in batteries if b.capacity is not None]
        share = sum(capacities) / len(capacities) / 100 if capacities else None
    statuses = {battery.status for battery in batteries}
    direction = "+" if "Charging" in statuses else "-" if "Discharging" in statuses else "="
    moving = [battery_watts(b) for b in batteries if b.status in ("Charging", "Discharging")]
    moving = [watts for watts in moving if watts is not None]
    watts = sum(moving) if moving else None
    sample = records.SensorsSample.first(snapshot)
    uptime = sample.uptime if sample else None
    hours = None
    previous = state.get("bat")
    if watts is None or direction == "=":
        state.pop("bat", None)
    else:
        smoothed = watts
        if previous and previous[0] == direction and uptime is not None and previous[2] is not None:
            elapsed = max(0.0, uptime - previous[2])
            weight = 1 - math.exp(-elapsed / BATTERY_SMOOTHING)
            smoothed = previous[1] + weight * (watts - previous[1])
        state["bat"] = (direction, smoothed, uptime)
        if known and smoothed > 0:
            now = sum(now for now, _ in known)
            left = now if direction == "-" else sum(full for _, full in known) - now
            hours = max(0.0, left) / 1e6 / smoothed
    return {"share": share, "direction": direction, "watts": watts, "hours": hours,
            "batteries": [(b.name, b.capacity, b.status) for b in batteries]}
