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
 * call.
 *
 * The per-process calls, on device 0 only:
 *   FAKE_NVML_COMPUTE, FAKE_NVML_GRAPHICS  running processes, "pid:memory,..."
 *                                          ("-" for memory the library does not know)
 *   FAKE_NVML_SAMPLES  utilisation samples, "pid:time:sm:memory:encoder:decoder:jpeg:ofa,...";
 *                      a call gives those later than the time it is passed
 *   FAKE_NVML_MODE     not-found: the utilisation calls find no sample;
 *                      mig: MIG mode is on; grow: the running-process list
 *                      grows by five at every call
 *   FAKE_NVML_V3_STRIDE  the _v3 entries' size (default: 32 where the
 *                      confidential-computing call is built and the detail
 *                      list is not, else 24)
 * They log "compute", "graphics", "mig", and "utilization-info" or
 * "process-utilization" with the time they were passed. Build switches leave
 * calls out: FAKE_NVML_NO_RUNNING_V3, FAKE_NVML_NO_RUNNING_V2,
 * FAKE_NVML_NO_UTILIZATION_INFO, FAKE_NVML_NO_PROCESS_UTILIZATION and
 * FAKE_NVML_NO_MIG; FAKE_NVML_DETAIL_LIST adds the detail-list call. */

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

/* The per-process calls. */

#define NVML_NOT_FOUND 6
#define NVML_INSUFFICIENT_SIZE 7
#define MAX_ENTRIES 16

struct FakeProcess {
  unsigned int pid;
  unsigned long long memory;
};

struct FakeSample {
  unsigned long long time;
  unsigned int pid;
  unsigned int values[6];
};

static unsigned int growth = 0; /* calls in grow mode so far */

static unsigned int parseProcesses(const char* name, struct FakeProcess* out) {
  const char* text = getenv(name);
  unsigned int count = 0;
  while (text && *text && count < MAX_ENTRIES) {
    char* end;
    out[count].pid = (unsigned int)strtoul(text, &end, 10);
    out[count].memory = ~0ull;
    if (*end == ':') {
      if (end[1] == '-') {
        end += 2;
      } else {
        out[count].memory = strtoull(end + 1, &end, 10);
      }
    }
    ++count;
    text = *end == ',' ? end + 1 : "";
  }
  return count;
}

__attribute__((unused)) static unsigned int parseSamples(struct FakeSample* out, unsigned long long after) {
  const char* text = getenv("FAKE_NVML_SAMPLES");
  unsigned int count = 0;
  while (text && *text && count < MAX_ENTRIES) {
    struct FakeSample sample = {0};
    char* end;
    sample.pid = (unsigned int)strtoul(text, &end, 10);
    sample.time = strtoull(end + 1, &end, 10);
    for (int i = 0; i < 6 && *end == ':'; ++i) sample.values[i] = (unsigned int)strtoul(end + 1, &end, 10);
    if (sample.time > after) out[count++] = sample;
    text = *end == ',' ? end + 1 : "";
  }
  return count;
}

static int isFirstDevice(const void* handle) {
  const struct FakeDevice* table;
  unsigned int count;
  devices(&table, &count);
  return handle == (const void*)&table[0];
}

static void put32(unsigned char* at, unsigned int value) { memcpy(at, &value, 4); }
static void put64(unsigned char* at, unsigned long long value) { memcpy(at, &value, 8); }

/* Entries of stride bytes: the pid, the memory, then filler where the
 * instance numbers and the protected memory go. */
static int runningProcesses(const char* list, const char* query, void* handle, unsigned int* count,
                            unsigned char* entries, size_t stride) {
  struct FakeProcess processes[4 * MAX_ENTRIES];
  unsigned int found = 0;
  logQuery(query, handle);
  if (isFirstDevice(handle)) found = parseProcesses(list, processes);
  if (modeIs("grow") && found > 0) {
    /* Five more at every call: more than the room a caller leaves. */
    unsigned int extra = 5 * growth++;
    for (unsigned int i = 0; i < extra && found < 4 * MAX_ENTRIES; ++i) processes[found++] = processes[0];
  }
  if (*count < found || (!entries && found > 0)) {
    *count = found;
    return NVML_INSUFFICIENT_SIZE;
  }
  *count = found;
  for (unsigned int i = 0; i < found; ++i) {
    unsigned char* entry = entries + i * stride;
    memset(entry, 0xAB, stride);
    put32(entry, processes[i].pid);
    put32(entry + 4, 0);
    put64(entry + 8, processes[i].memory);
  }
  return 0;
}

__attribute__((unused)) static size_t v3Stride(void) {
  const char* stride = getenv("FAKE_NVML_V3_STRIDE");
  if (stride && *stride) return (size_t)strtoul(stride, NULL, 10);
#ifdef FAKE_NVML_DETAIL_LIST
  return 24;
#else
  return 32;
#endif
}

#ifndef FAKE_NVML_NO_RUNNING_V3
EXPORT int nvmlDeviceGetComputeRunningProcesses_v3(void* handle, unsigned int* count, unsigned char* entries) {
  return runningProcesses("FAKE_NVML_COMPUTE", "compute", handle, count, entries, v3Stride());
}
EXPORT int nvmlDeviceGetGraphicsRunningProcesses_v3(void* handle, unsigned int* count, unsigned char* entries) {
  return runningProcesses("FAKE_NVML_GRAPHICS", "graphics", handle, count, entries, v3Stride());
}
#endif

#ifndef FAKE_NVML_NO_RUNNING_V2
EXPORT int nvmlDeviceGetComputeRunningProcesses_v2(void* handle, unsigned int* count, unsigned char* entries) {
  return runningProcesses("FAKE_NVML_COMPUTE", "compute", handle, count, entries, 24);
}
EXPORT int nvmlDeviceGetGraphicsRunningProcesses_v2(void* handle, unsigned int* count, unsigned char* entries) {
  return runningProcesses("FAKE_NVML_GRAPHICS", "graphics", handle, count, entries, 24);
}
#endif

EXPORT int nvmlDeviceGetComputeRunningProcesses(void* handle, unsigned int* count, unsigned char* entries) {
  return runningProcesses("FAKE_NVML_COMPUTE", "compute", handle, count, entries, 16);
}
EXPORT int nvmlDeviceGetGraphicsRunningProcesses(void* handle, unsigned int* count, unsigned char* entries) {
  return runningProcesses("FAKE_NVML_GRAPHICS", "graphics", handle, count, entries, 16);
}

EXPORT int nvmlDeviceGetConfComputeMemSizeInfo(void* handle, void* info) {
  (void)handle;
  (void)info;
  return 1;
}

#ifdef FAKE_NVML_DETAIL_LIST
EXPORT int nvmlDeviceGetRunningProcessDetailList(void* handle, void* list) {
  (void)handle;
  (void)list;
  return 1;
}
#endif

__attribute__((unused)) static void logTime(const char* query, void* handle, unsigned long long time) {
  char line[96];
  const struct FakeDevice* table;
  unsigned int count;
  if (!getenv("FAKE_NVML_LOG_QUERIES")) return;
  devices(&table, &count);
  snprintf(line, sizeof line, "%s %d %llu", query,
           (int)((const struct FakeDevice*)handle - table), time);
  logLine(line);
}

#ifndef FAKE_NVML_NO_UTILIZATION_INFO
/* {u32 version, u32 count, u64 last seen, pointer}; samples of 40 bytes. */
EXPORT int nvmlDeviceGetProcessesUtilizationInfo(void* handle, unsigned char* info) {
  struct FakeSample samples[MAX_ENTRIES];
  unsigned int version, room, found = 0;
  unsigned long long lastSeen;
  unsigned char* array;
  memcpy(&version, info, 4);
  memcpy(&room, info + 4, 4);
  memcpy(&lastSeen, info + 8, 8);
  memcpy(&array, info + 16, sizeof array);
  logTime("utilization-info", handle, lastSeen);
  if (version != (24u | (1u << 24))) return 2;
  if (modeIs("not-found")) return NVML_NOT_FOUND;
  if (isFirstDevice(handle)) found = parseSamples(samples, lastSeen);
  if (found == 0) return NVML_NOT_FOUND;
  put32(info + 4, found);
  if (!array || room < found) return NVML_INSUFFICIENT_SIZE;
  for (unsigned int i = 0; i < found; ++i) {
    unsigned char* entry = array + i * 40;
    memset(entry, 0xCD, 40);
    put64(entry, samples[i].time);
    put32(entry + 8, samples[i].pid);
    for (int v = 0; v < 6; ++v) put32(entry + 12 + 4 * v, samples[i].values[v]);
  }
  return 0;
}
#endif

#ifndef FAKE_NVML_NO_PROCESS_UTILIZATION
/* Samples of 32 bytes: pid, time, four percentages. */
EXPORT int nvmlDeviceGetProcessUtilization(void* handle, unsigned char* array, unsigned int* count,
                                           unsigned long long lastSeen) {
  struct FakeSample samples[MAX_ENTRIES];
  unsigned int found = 0;
  logTime("process-utilization", handle, lastSeen);
  if (modeIs("not-found")) return NVML_NOT_FOUND;
  if (isFirstDevice(handle)) found = parseSamples(samples, lastSeen);
  if (found == 0) return NVML_NOT_FOUND;
  if (!array || *count < found) {
    *count = found;
    return NVML_INSUFFICIENT_SIZE;
  }
  *count = found;
  for (unsigned int i = 0; i < found; ++i) {
    unsigned char* entry = array + i * 32;
    memset(entry, 0xCD, 32);
    put32(entry, samples[i].pid);
    put64(entry + 8, samples[i].time);
    for (int v = 0; v < 4; ++v) put32(entry + 16 + 4 * v, samples[i].values[v]);
  }
  return 0;
}
#endif

#ifndef FAKE_NVML_NO_MIG
EXPORT int nvmlDeviceGetMigMode(void* handle, unsigned int* current, unsigned int* pending) {
  logQuery("mig", handle);
  *current = modeIs("mig") ? 1 : 0;
  *pending = *current;
  return 0;
}
#endif
