// SPDX-License-Identifier: MIT
/* A stand-in for the NVIDIA management library, written for the tests from
 * the calls the binding makes. Every call returns 0 on success.
 *
 * FAKE_NVML_MODE picks what the library reports:
 *   (unset)      two GPUs with ordinary readings
 *   init-fails   initialisation fails
 *   count-fails  the device count cannot be read
 *   handles      four indices: a failing handle, a null handle, a device whose
 *                PCI record cannot be read, and one good device
 *   limits       names and bus IDs that fill their buffers without a zero byte
 * FAKE_NVML_LOG names a file that gets one line per load, initialisation,
 * shutdown and unload; with FAKE_NVML_LOG_QUERIES set, also one per query
 * ("count", then "handle", "pci", "name", "utilization", "memory" and
 * "clock" with the device's index).
 *
 * Built in variants: FAKE_NVML_NO_V3 leaves out the newer PCI call (the older
 * one then reports the real bus IDs), FAKE_NVML_NO_CLOCK leaves out the clock
 * call. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

struct FakePciRecord {
  char legacyBusId[16];
  unsigned int domain;
  unsigned int bus;
  unsigned int device;
  unsigned int deviceId;
  unsigned int subsystemId;
  char busId[32];
};

struct FakeUtilization {
  unsigned int gpu;
  unsigned int memory;
};

struct FakeMemory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

struct FakeDevice {
  const char* busId;       /* copied into the 32-byte field; NULL leaves it empty */
  const char* legacyBusId; /* copied into the 16-byte field */
  int pciFails;
  const char* name;
  int fillName; /* fill all 128 bytes with this character instead */
  int utilizationFails;
  unsigned int utilization;
  int memoryFails;
  unsigned long long memoryTotal;
  unsigned long long memoryUsed;
  int clockFails;
  unsigned int clockMhz;
};

static const struct FakeDevice normalDevices[] = {
    {"00000000:01:00.0", "0000:01:00.0", 0, "Fake GPU 0", 0, 0, 37, 0, 8589934592ull, 1073741824ull,
     0, 1500},
    {"00000000:0A:00.0", "0000:0A:00.0", 0, "\tFake\tGPU 1\n", 0, 1, 0, 0, 4096, 5000, 1, 0},
};

static const struct FakeDevice handleDevices[] = {
    {0},
    {0},
    {"00000000:02:00.0", "0000:02:00.0", 1, "Unreadable PCI", 0, 0, 10, 0, 100, 50, 0, 300},
    {"00000000:03:00.0", "0000:03:00.0", 0, "Survivor", 0, 0, 12, 1, 0, 0, 0, 705},
};

/* 32 and 16 characters: exactly the sizes of the two bus ID fields. */
static const struct FakeDevice limitDevices[] = {
    {"00000000:04:00.0ABCDEFGHIJKLMNOP", "0000:04:00.0WXYZ", 0, NULL, 'N', 0, 1, 0, 10, 5, 0, 100},
    {NULL, "0000:05:00.0WXYZ", 0, "Legacy", 0, 0, 2, 0, 10, 5, 0, 200},
};

static const char* mode(void) {
  const char* value = getenv("FAKE_NVML_MODE");
  return value ? value : "";
}

static int modeIs(const char* name) {
  return strcmp(mode(), name) == 0;
}

static void logLine(const char* line) {
  const char* path = getenv("FAKE_NVML_LOG");
  if (!path || !*path) return;
  FILE* file = fopen(path, "a");
  if (!file) return;
  fprintf(file, "%s\n", line);
  fclose(file);
}

static void devices(const struct FakeDevice** table, unsigned int* count) {
  if (modeIs("handles")) {
    *table = handleDevices;
    *count = sizeof handleDevices / sizeof handleDevices[0];
  } else if (modeIs("limits")) {
    *table = limitDevices;
    *count = sizeof limitDevices / sizeof limitDevices[0];
  } else {
    *table = normalDevices;
    *count = sizeof normalDevices / sizeof normalDevices[0];
  }
}

/* Copies text without its zero byte when it fills the field. */
static void copyField(char* field, size_t size, const char* text) {
  if (!text) return;
  size_t length = strlen(text);
  memcpy(field, text, length < size ? length + 1 : size);
}

static void logQuery(const char* query, const void* handle) {
  const struct FakeDevice* table;
  unsigned int count;
  char line[64];
  if (!getenv("FAKE_NVML_LOG_QUERIES")) return;
  devices(&table, &count);
  if (handle) {
    snprintf(line, sizeof line, "%s %d", query, (int)((const struct FakeDevice*)handle - table));
  } else {
    snprintf(line, sizeof line, "%s", query);
  }
  logLine(line);
}

__attribute__((constructor)) static void fakeLoaded(void) {
  logLine("load");
}
__attribute__((destructor)) static void fakeUnloaded(void) {
  logLine("unload");
}

EXPORT int nvmlInit_v2(void) {
  logLine("init");
  return modeIs("init-fails") ? 1 : 0;
}

EXPORT int nvmlShutdown(void) {
  logLine("shutdown");
  return 0;
}

EXPORT int nvmlDeviceGetCount_v2(unsigned int* count) {
  const struct FakeDevice* table;
  logQuery("count", NULL);
  if (modeIs("count-fails")) return 1;
  devices(&table, count);
  return 0;
}

EXPORT int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** handle) {
  const struct FakeDevice* table;
  unsigned int count;
  devices(&table, &count);
  if (index < count) logQuery("handle", &table[index]);
  if (index >= count) return 2;
  if (modeIs("handles") && index == 0) return 3;
  *handle = (modeIs("handles") && index == 1) ? NULL : (void*)&table[index];
  return 0;
}

static int fillPci(const struct FakeDevice* device, struct FakePciRecord* record,
                   const char* busIdOverride) {
  logQuery("pci", device);
  if (device->pciFails) return 1;
  copyField(record->legacyBusId, sizeof record->legacyBusId, device->legacyBusId);
  /* Non-zero bytes right after the legacy field, so reading past it shows. */
  record->domain = 0x41414141u;
  record->bus = 0x42424242u;
  record->device = 0x43434343u;
  record->deviceId = 0x220410deu;
  record->subsystemId = 0x44444444u;
  copyField(record->busId, sizeof record->busId, busIdOverride ? busIdOverride : device->busId);
  return 0;
}

#ifndef FAKE_NVML_NO_V3
EXPORT int nvmlDeviceGetPciInfo_v3(void* device, struct FakePciRecord* record) {
  return fillPci(device, record, NULL);
}
#endif

EXPORT int nvmlDeviceGetPciInfo_v2(void* device, struct FakePciRecord* record) {
#ifdef FAKE_NVML_NO_V3
  return fillPci(device, record, NULL);
#else
  /* Where the newer call exists, the older one must not be used. */
  return fillPci(device, record, "00000000:EE:00.0");
#endif
}

EXPORT int nvmlDeviceGetName(void* handle, char* name, unsigned int length) {
  const struct FakeDevice* device = handle;
  logQuery("name", handle);
  if (device->fillName) {
    memset(name, device->fillName, length);
  } else {
    copyField(name, length, device->name);
  }
  return 0;
}

EXPORT int nvmlDeviceGetUtilizationRates(void* handle, struct FakeUtilization* utilization) {
  const struct FakeDevice* device = handle;
  logQuery("utilization", handle);
  if (device->utilizationFails) return 1;
  utilization->gpu = device->utilization;
  utilization->memory = 99;
  return 0;
}

EXPORT int nvmlDeviceGetMemoryInfo(void* handle, struct FakeMemory* memory) {
  const struct FakeDevice* device = handle;
  logQuery("memory", handle);
  if (device->memoryFails) return 1;
  memory->total = device->memoryTotal;
  memory->used = device->memoryUsed;
  memory->free =
      device->memoryTotal > device->memoryUsed ? device->memoryTotal - device->memoryUsed : 0;
  return 0;
}

#ifndef FAKE_NVML_NO_CLOCK
EXPORT int nvmlDeviceGetClockInfo(void* handle, int clockType, unsigned int* clockMhz) {
  const struct FakeDevice* device = handle;
  logQuery("clock", handle);
  if (clockType != 0 || device->clockFails) return 1;
  *clockMhz = device->clockMhz;
  return 0;
}
#endif
