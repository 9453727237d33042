/* Prints what Windows reports of one running process, by image name:
 *   proc_stats.exe <image name>   ->  "pid=<n> handles=<n> private_kb=<n>"
 * The figures the Wine test compares before and after a load (a leak of
 * handles or memory per connection shows as growth). Exit 1 when no process
 * of that name runs or it cannot be read.
 *
 * Both figures are taken the way that also works under Wine 8, which
 * answers GetProcessHandleCount with 0 and leaves PrivateUsage empty: the
 * handles are counted in the system's handle table, and the private bytes
 * are the commit charge, PagefileUsage (the same figure as PrivateUsage on
 * Windows). */
#include <windows.h>
#include <winternl.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <tlhelp32.h>
#include <wchar.h>

#define SYSTEM_EXTENDED_HANDLE_INFORMATION_CLASS 64
#define STATUS_INFO_LENGTH_MISMATCH_CODE 0xC0000004L

typedef struct {
  PVOID object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
} handle_entry;

typedef struct {
  ULONG_PTR count;
  ULONG_PTR reserved;
  handle_entry handles[1];
} handle_table;

static DWORD find_pid(const wchar_t *image) {
  DWORD pid = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    if (_wcsicmp(entry.szExeFile, image) == 0) pid = entry.th32ProcessID;
  }
  CloseHandle(snap);
  return pid;
}

/* The handles `pid` holds, or -1 when the table cannot be read. */
static long count_handles(DWORD pid) {
  ULONG size = 1 << 16;
  handle_table *table = NULL;
  NTSTATUS status;
  for (;;) {
    handle_table *bigger = realloc(table, size);
    if (bigger == NULL) break;
    table = bigger;
    status = NtQuerySystemInformation(
        (SYSTEM_INFORMATION_CLASS)SYSTEM_EXTENDED_HANDLE_INFORMATION_CLASS, table, size, NULL);
    if (status != (NTSTATUS)STATUS_INFO_LENGTH_MISMATCH_CODE) break;
    size *= 2;
  }
  long count = -1;
  if (table != NULL && status == 0) {
    count = 0;
    for (ULONG_PTR i = 0; i < table->count; i++) {
      if (table->handles[i].process_id == pid) count++;
    }
  }
  free(table);
  return count;
}

int wmain(int argc, wchar_t **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: proc_stats.exe <image name>\n");
    return 2;
  }
  DWORD pid = find_pid(argv[1]);
  if (pid == 0) {
    fprintf(stderr, "proc_stats: no process %ls\n", argv[1]);
    return 1;
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == NULL) {
    fprintf(stderr, "proc_stats: OpenProcess failed: %lu\n", GetLastError());
    return 1;
  }
  PROCESS_MEMORY_COUNTERS memory;
  ZeroMemory(&memory, sizeof memory);
  memory.cb = sizeof memory;
  BOOL have_memory = GetProcessMemoryInfo(process, &memory, sizeof memory);
  CloseHandle(process);
  long handles = count_handles(pid);
  if (!have_memory || handles < 0) {
    fprintf(stderr, "proc_stats: the figures of process %lu cannot be read\n", pid);
    return 1;
  }
  printf("pid=%lu handles=%ld private_kb=%lu\n", pid, handles,
         (unsigned long)(memory.PagefileUsage / 1024));
  return 0;
}
