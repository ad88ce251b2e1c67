/* Loads a DLL by name the way any program does that keeps the default
 * search order, and prints the file that came: "loaded <path>", or
 * "not loaded". */
#include <windows.h>

#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  HMODULE module = LoadLibraryW(argv[1]);
  if (module == NULL) {
    printf("not loaded\n");
    return 1;
  }
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(module, path, MAX_PATH);
  printf("loaded %ls\n", path);
  FreeLibrary(module);
  return 0;
}
