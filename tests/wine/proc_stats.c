/* Prints what Windows reports of one running process, by image name:
 *   proc_stats.exe <image name>   ->  "pid=<n> handles=<n> private_kb=<n>"
 * The figures the Wine test compares before and after a load (a leak of
 * handles or memory per connection shows as growth). Exit 1 when no process
 * of that name runs or it cannot be opened. */
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <tlhelp32.h>
#include <wchar.h>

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
  DWORD handles = 0;
  GetProcessHandleCount(process, &handles);
  PROCESS_MEMORY_COUNTERS_EX memory;
  ZeroMemory(&memory, sizeof memory);
  GetProcessMemoryInfo(process, (PROCESS_MEMORY_COUNTERS *)&memory, sizeof memory);
  CloseHandle(process);
  printf("pid=%lu handles=%lu private_kb=%lu\n", pid, handles,
         (unsigned long)(memory.PrivateUsage / 1024));
  return 0;
}
