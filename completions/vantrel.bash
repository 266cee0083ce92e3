# SPDX-License-Identifier: MIT
# bash completion for vantrel                              -*- shell-script -*-
#
# vantrel takes at most one argument, one of a fixed set of long options.

_vantrel() {
  local cur="${COMP_WORDS[COMP_CWORD]}"
  COMPREPLY=()
  if ((COMP_CWORD != 1)); then
    return 0
  fi
  local options="--bar-widget --activity-reader --activity-resources
    --activity-processes --activity-thermals --activity-gpus
    --activity-storage --activity-process-power
    --activity-process-power-reader --version
    --activity-system
    --activity-cgroups
    --activity-sensors
    --activity-gpu-processes"
  mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
}

complete -F _vantrel vantrel
