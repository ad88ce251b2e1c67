// Plays a crashed client whose hand-over is wrong in chosen ways, or in ways
// a seed picks. It is the "crashed" process itself (alive while Faultpost
// reads it), with a parked worker thread whose stack is the "other thread's
// stack"; it makes the named block, starts Faultpost and waits for it.
//   context_block.exe --name=N [--zero] [--code=HEX] [--address=HEX]
//                     [--sp=WHERE] [--fp=WHERE] [--registers=keep|zero]
//                     [--pid=self|exited|zero] [--tid=self|worker|exited|bogus|zero]
//                     [--main=self|worker|exited|bogus|zero] [--pointers=self|zero]
//                     [--unterminated] [--fuzz=SEED] [--fuzz-dir=DIR] [--timeout-ms=N]
//                     --app=FAULTPOST (--cmd-hex=HEX | -- COMMAND LINE...)
// WHERE: keep (as captured), stack (the captured stack pointer), zero,
// kernel, noaccess (a PAGE_NOACCESS page), free (an unallocated address),
// worker (the worker's stack), heap.
// --zero leaves the whole block zero (no exception); --unterminated fills
// every text but the two paths completely, leaving no NUL in them.
// --fuzz=SEED mutates the valid record the other options made, the same
// way for the same seed, and prints each mutation as "mutation: ..." and
// each path the record names as "named: <hex of UTF-8>"; paths it makes up
// lie in --fuzz-dir (an existing directory).
// Prints "exit code N" and exits with Faultpost's exit code.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/scoped_handle.h"
#include "base/thread_snapshot.h"
#include "hex_command_line.h"
#include "intake/exception_context.h"

namespace {

// Builds an exception block in a named shared-memory mapping, the way a crashed client would hand
// it over, then starts the program given by --app, waits for it and exits with its exit code.
// wmain parses the options and parks a worker thread, then maps and zeroes the block. It captures
// this thread's context into static storage and fills the record from that capture and the
// options. With --fuzz, Mutate then rewrites the record from a seed. g_workerReady and
// g_workerStack are written by Worker, so wmain spins until the flag is set before any "worker"
// choice or mutation reads the stack address.
volatile LONG g_workerReady = 0;
ULONG_PTR g_workerStack = 0;

// Publishes the address of a local on this thread's own stack, then raises the ready flag.
// InterlockedExchange is a full barrier, so a reader that sees 1 also sees the address. The thread
// then sleeps forever, so that stack stays mapped while the block is read.
DWORD WINAPI Worker(LPVOID) {
  volatile ULONG_PTR local = 0;
  g_workerStack = reinterpret_cast<ULONG_PTR>(&local);
  ::InterlockedExchange(&g_workerReady, 1);
  ::Sleep(INFINITE);
  return static_cast<DWORD>(local);
}

// Thread body that returns at once, so ExitedThreadId can get the id of a thread that no longer
// runs.
DWORD WINAPI Nothing(LPVOID) { return 0; }

// Each call commits a new page with no access rights and returns its middle (page + 0x800), so any
// read through the result faults.
ULONG_PTR NoAccessAddress() {
  void* page = ::VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
  return reinterpret_cast<ULONG_PTR>(page) + 0x800;
}

#ifdef _WIN64
// The 64-bit and 32-bit builds each pick their own values for the WHERE words kernel and free;
// Mutate reuses them.
constexpr ULONG_PTR kKernelAddress = 0xFFFF800000001000ull;
constexpr ULONG_PTR kFreeAddress = 0x3F0000000ull;
#else
constexpr ULONG_PTR kKernelAddress = 0x80001000u;
constexpr ULONG_PTR kFreeAddress = 0x6F000000u;
#endif

// Turns a WHERE word into an address. `captured` is the register's value as captured and `stack`
// is the captured stack pointer; keep and any unknown word fall through to `captured`. For
// example, --fp=stack gives the frame pointer the captured stack pointer. The word worker points
// 0x40 below the worker's published local, and heap points 64 bytes into a fresh 4096-byte heap
// block.
ULONG_PTR Where(const std::wstring& where, ULONG_PTR captured, ULONG_PTR stack) {
  if (where == L"zero") return 0;
  if (where == L"stack") return stack;
  if (where == L"kernel") return kKernelAddress;
  if (where == L"free") return kFreeAddress;
  if (where == L"noaccess") return NoAccessAddress();
  if (where == L"heap") return reinterpret_cast<ULONG_PTR>(::HeapAlloc(::GetProcessHeap(), 0, 4096)) + 64;
  if (where == L"worker") return g_workerStack - 0x40;
  return captured;
}

// These three accessors return the architecture's register field as a ULONG_PTR reference, so
// callers read and assign Rsp/Esp, Rbp/Ebp and Rip/Eip without #ifdef.
ULONG_PTR& StackPointer(CONTEXT& context) {
#ifdef _WIN64
  return reinterpret_cast<ULONG_PTR&>(context.Rsp);
#else
  return reinterpret_cast<ULONG_PTR&>(context.Esp);
#endif
}
ULONG_PTR& FramePointer(CONTEXT& context) {
#ifdef _WIN64
  return reinterpret_cast<ULONG_PTR&>(context.Rbp);
#else
  return reinterpret_cast<ULONG_PTR&>(context.Ebp);
#endif
}
ULONG_PTR& InstructionPointer(CONTEXT& context) {
#ifdef _WIN64
  return reinterpret_cast<ULONG_PTR&>(context.Rip);
#else
  return reinterpret_cast<ULONG_PTR&>(context.Eip);
#endif
}

// The stack pointer is read before either register changes, so --fp=stack still gets the captured
// value even after --sp has replaced it.
void SetRegisters(CONTEXT& context, const std::wstring& sp, const std::wstring& fp) {
  const ULONG_PTR stack = StackPointer(context);
  StackPointer(context) = Where(sp, StackPointer(context), stack);
  FramePointer(context) = Where(fp, FramePointer(context), stack);
}

// Starts a thread that ends at once, waits for it to finish and returns its id, which no longer
// names a running thread (the system may reuse it later).
DWORD ExitedThreadId() {
  DWORD id = 0;
  fp::ScopedHandle thread(::CreateThread(nullptr, 0, Nothing, nullptr, 0, &id));
  ::WaitForSingleObject(thread.get(), INFINITE);
  return id;
}

// A process that has ended, with the id of its only thread.
bool ExitedProcess(DWORD& processId, DWORD& threadId) {
  // Starts a second copy of this executable with no arguments, so its --app is empty and it
  // returns 250 at once; the wait is capped at 30 s. Returns false only when the process cannot be
  // started; the ids are reported even if the wait timed out.
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION gone = {};
  std::wstring goneLine = L"\"" + std::wstring(self) + L"\"";  // no command for Faultpost: ends at once
  if (!::CreateProcessW(self, &goneLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &gone))
    return false;
  fp::ScopedHandle process(gone.hProcess), thread(gone.hThread);
  ::WaitForSingleObject(process.get(), 30000);
  processId = gone.dwProcessId;
  threadId = gone.dwThreadId;
  return true;
}

// Some other live process and one of its threads (0 when none is found).
void OtherProcess(uint64_t pick, DWORD& processId, DWORD& threadId) {
  // Keeps every thread that fp::ForEachThread reports whose owner is not this process, then takes
  // entry pick % count. Both ids stay 0 when the list is empty.
  processId = threadId = 0;
  std::vector<THREADENTRY32> others;
  fp::ForEachThread([&](const THREADENTRY32& entry) {
    if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) others.push_back(entry);
    return true;
  });
  if (others.empty()) return;
  const THREADENTRY32& chosen = others[pick % others.size()];
  processId = chosen.th32OwnerProcessID;
  threadId = chosen.th32ThreadID;
}

// splitmix64: the same numbers for the same seed on every machine.
class Random {
 public:
  explicit Random(uint64_t seed) : m_state(seed) {}
  uint64_t Next() {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Below returns a value in [0, n) by modulo, so n must be nonzero. Chance(percent) is true when
  // a draw in [0, 100) falls under percent; Chance(50) is true for draws 0–49.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }

 private:
  uint64_t m_state;
};

std::string Hex(const std::wstring& text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
  std::string bytes(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], size, nullptr, nullptr);
  std::string hex;
  char pair[3];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return hex;
}

// Writes `c` into every element, the last one included, so the field ends with no NUL.
template <size_t N>
void Fill(wchar_t (&field)[N], wchar_t c) {
  for (size_t i = 0; i < N; ++i) field[i] = c;
}

// The text up to N characters; a text of N or more keeps no NUL.
template <size_t N>
void Put(wchar_t (&field)[N], const std::wstring& text) {
  // For example, with N = 4, "ab" becomes a,b,0,0 and "abcdef" becomes a,b,c,d.
  for (size_t i = 0; i < N; ++i) field[i] = i < text.size() ? text[i] : L'\0';
}

// Appends whole copies of `piece` until the text is long enough, then cuts it; Repeat(L"%s", 5)
// gives "%s%s%". A length of 0 gives an empty text.
std::wstring Repeat(const std::wstring& piece, size_t length) {
  std::wstring text;
  while (text.size() < length) text += piece;
  return text.substr(0, length);
}

// A text for any of the record's text fields.
std::wstring FuzzText(Random& random, size_t fieldLength) {
  // Picks one of seven shapes. Cases 0, 2, 3, 4 and the default are exactly fieldLength units
  // long, so Put leaves no NUL in them. Case 1 is shorter than the field and case 5 is a fixed
  // short text. In case 2 each unit is 1 + Below(0xFFFF), a value from 1 to 0xFFFF, so no NUL is
  // ever embedded.
  switch (random.Below(7)) {
    case 0: return Repeat(L"%s%n%x%p%ls%S%I64d%", fieldLength);  // format directives, no NUL
    case 1: return Repeat(L"%s", random.Below(static_cast<uint32_t>(fieldLength)));
    case 2: {  // any UTF-16 units, lone surrogates and controls included
      std::wstring text;
      for (size_t i = 0; i < fieldLength; ++i) text += static_cast<wchar_t>(1 + random.Below(0xFFFF));
      return text;
    }
    case 3: return Repeat(L"\r\n", fieldLength);
    case 4: return Repeat(L"\xD800", fieldLength);
    case 5: return L"OS VERSION: %s IM VERSION: %n%n%n IP: %p OrvelID: %s";
    default: return std::wstring(fieldLength, L'W');  // full, no NUL
  }
}

struct FuzzPaths {
  std::wstring dumpFile, logFile;
};

// A path for DumpFile or LogFile: made-up files lie in `dir`, so the ones
// Faultpost may write can be found and kept apart from everything else.
std::wstring FuzzPath(Random& random, const std::wstring& dir, const wchar_t* stem) {
  // `name` is the stem plus a number from 0 to 999. Of the fourteen choices, only the default is a
  // plain file path in `dir`. Case 9 appends 300 units, more than the 260 that the path check at
  // the end of Mutate scans, so the field is left without a NUL.
  const std::wstring name = std::wstring(stem) + L"-" + std::to_wstring(random.Below(1000));
  switch (random.Below(14)) {
    case 0: return L"NUL";
    case 1: return L"CON";
    case 2: return dir + L"\\COM1.dmp";
    case 3: return L"\\\\.\\NUL";
    case 4: return dir;                                    // a directory
    case 5: return dir + L"\\";                            // a directory, with its separator
    case 6: return dir + L"\\sub\\..\\" + name + L".dmp";  // ".." back into the directory
    case 7: return name + L".rel";                         // relative
    case 8: return dir + L"\\" + name + L"%s%n%x.dmp";     // format directives
    case 9: return dir + L"\\" + Repeat(L"L", 300);        // longer than the field: no NUL
    case 10: return dir + L"\\" + name + L".dmp:stream";
    case 11: return dir + L"\\" + name + L". .";
    case 12: return dir + L"\\nosuchdir\\..\\" + name + L".dmp";
    default: return dir + L"\\" + name + L".dmp";
  }
}

// Applies one to four mutations, each of one of twelve kinds; kinds 10 and 11 both land in the
// default branch, so path mutations come up twice as often as any other kind. The same seed always
// gives the same sequence of draws. Some values, however, also come from the live system
// (OtherProcess's thread list, fresh thread ids, fresh NoAccess pages), so printed numbers can
// differ between runs. clientRecord and clientPointers are the records that the block's
// ExceptionPointers leads to, so changing them alters what a reader finds by following that
// pointer.
void Mutate(uint64_t seed, const std::wstring& dir, TExceptionContext& record, EXCEPTION_RECORD& clientRecord,
            EXCEPTION_POINTERS& clientPointers, DWORD workerId) {
  Random random(seed);
  const unsigned count = 1 + random.Below(4);
  for (unsigned i = 0; i < count; ++i) {
    const uint32_t kind = random.Below(12);
    switch (kind) {
      case 0: {
        // The counts sit around EXCEPTION_MAXIMUM_PARAMETERS (15): 15 is the largest valid count
        // and 16 is one past it. After either record's count changes, all slots of the block's
        // ExceptionInformation get random bits.
        static const DWORD counts[] = {16, 100, 0x7FFFFFFF, 0xFFFFFFFF, 15};
        const DWORD n = counts[random.Below(5)];
        if (random.Chance(50)) {
          record.ExceptionRecord.NumberParameters = n;
          std::printf("mutation: block record parameters %lu\n", static_cast<unsigned long>(n));
        } else {
          clientRecord.NumberParameters = n;
          std::printf("mutation: client record parameters %lu\n", static_cast<unsigned long>(n));
        }
        for (ULONG_PTR& p : record.ExceptionRecord.ExceptionInformation) p = random.Next();
        break;
      }
      case 1: {
        // Every entry is evaluated each time this kind is taken, so a NoAccess page is committed
        // even when it is not chosen. Choosing &clientRecord makes the client record chain to
        // itself, and the block record then chains into that loop.
        const ULONG_PTR chain[] = {kFreeAddress, kKernelAddress, NoAccessAddress(),
                                   reinterpret_cast<ULONG_PTR>(&clientRecord), static_cast<ULONG_PTR>(random.Next())};
        const ULONG_PTR chosen = chain[random.Below(5)];
        record.ExceptionRecord.ExceptionRecord = reinterpret_cast<EXCEPTION_RECORD*>(chosen);
        clientRecord.ExceptionRecord = reinterpret_cast<EXCEPTION_RECORD*>(chosen);
        std::printf("mutation: chained record %p\n", reinterpret_cast<void*>(chosen));
        break;
      }
      case 2: {
        // The values 1 and &clientPointers + 1 give misaligned pointers; the last entry is random
        // bits.
        const ULONG_PTR at[] = {kFreeAddress,
                                kKernelAddress,
                                NoAccessAddress(),
                                1,
                                reinterpret_cast<ULONG_PTR>(&clientPointers) + 1,
                                static_cast<ULONG_PTR>(random.Next())};
        record.ExceptionPointers = at[random.Below(6)];
        std::printf("mutation: exception pointers %p\n", reinterpret_cast<void*>(record.ExceptionPointers));
        break;
      }
      case 3: {
        const uint32_t which = random.Below(3);
        // A draw of 2 gives a null pointer.
        const ULONG_PTR at = which == 0 ? kFreeAddress : which == 1 ? NoAccessAddress() : 0;
        if (random.Chance(50))
          clientPointers.ExceptionRecord = reinterpret_cast<EXCEPTION_RECORD*>(at);
        else
          clientPointers.ContextRecord = reinterpret_cast<CONTEXT*>(at);
        std::printf("mutation: client pointer target %p\n", reinterpret_cast<void*>(at));
        break;
      }
      case 4: {
        // One of the two contexts is picked, then each of its three registers draws independently
        // from the six values.
        CONTEXT& context = random.Chance(50) ? record.ThreadContext : record.MainThreadContext;
        const ULONG_PTR values[] = {
            0, kKernelAddress, kFreeAddress, NoAccessAddress(), g_workerStack, static_cast<ULONG_PTR>(random.Next())};
        StackPointer(context) = values[random.Below(6)];
        FramePointer(context) = values[random.Below(6)];
        InstructionPointer(context) = values[random.Below(6)];
        std::printf("mutation: registers\n");
        break;
      }
      case 5: {
        // Every byte of the chosen CONTEXT is overwritten, ContextFlags included.
        BYTE* bytes = reinterpret_cast<BYTE*>(random.Chance(50) ? &record.ThreadContext : &record.MainThreadContext);
        for (size_t b = 0; b < sizeof(CONTEXT); ++b) bytes[b] = static_cast<BYTE>(random.Next());
        std::printf("mutation: context bytes\n");
        break;
      }
      case 6: {
        DWORD processId = 0, threadId = 0;
        switch (random.Below(4)) {
          // If the ended process cannot be started, both ids stay 0.
          case 0: ExitedProcess(processId, threadId); break;
          case 1: OtherProcess(random.Next(), processId, threadId); break;
          case 2:
            processId = 4;
            threadId = 8;
            break;
          default:
            processId = static_cast<DWORD>(random.Next());
            threadId = static_cast<DWORD>(random.Next());
            break;
        }
        record.ProcessId = processId;
        // ThreadId is replaced only half the time, so the thread may not belong to the process
        // that is now named.
        if (random.Chance(50)) record.ThreadId = threadId;
        std::printf("mutation: process %lu thread %lu\n", static_cast<unsigned long>(record.ProcessId),
                    static_cast<unsigned long>(record.ThreadId));
        break;
      }
      case 7: {
        DWORD otherProcess = 0, otherThread = 0;
        OtherProcess(random.Next(), otherProcess, otherThread);
        // Both helpers run every time this kind is taken, whichever id is then picked, so a
        // short-lived thread is created and ended each time.
        const DWORD ids[] = {0,        ExitedThreadId(), otherThread,
                             workerId, 0xFFFFFFF0u,      static_cast<DWORD>(random.Next())};
        record.ThreadId = ids[random.Below(6)];
        record.MainThreadId = ids[random.Below(6)];
        std::printf("mutation: threads %lu %lu\n", static_cast<unsigned long>(record.ThreadId),
                    static_cast<unsigned long>(record.MainThreadId));
        break;
      }
      case 8: {
        // OR-ing in 1 makes the code odd, so it is never zero. The exception address is drawn on
        // its own and is not tied to the code.
        const DWORD code = static_cast<DWORD>(random.Next()) | 1;
        record.ExceptionCode = code;
        if (random.Chance(50)) record.ExceptionRecord.ExceptionCode = code;
        record.ExceptionAddress = static_cast<ULONG_PTR>(random.Next());
        std::printf("mutation: code %08lx\n", static_cast<unsigned long>(code));
        break;
      }
      case 9: {
        // These lengths are what FuzzText is asked to fill; Put still cuts each text to its
        // field's real size.
        Put(record.InfoLine, FuzzText(random, 1024));
        Put(record.ExtraInfo, FuzzText(random, 1024));
        Put(record.StatisticsText, FuzzText(random, 1024));
        Put(record.LogTail, FuzzText(random, 260));
        std::printf("mutation: texts\n");
        break;
      }
      default: {
        if (random.Chance(60)) Put(record.DumpFile, FuzzPath(random, dir, L"dump"));
        if (random.Chance(60)) Put(record.LogFile, FuzzPath(random, dir, L"log"));
        // This copies the whole DumpFile field into LogFile, so both name the same file.
        if (random.Chance(15)) ::CopyMemory(record.LogFile, record.DumpFile, sizeof record.LogFile);
        std::printf("mutation: paths\n");
        break;
      }
    }
  }
  // Every path named, as Faultpost reads it (a field without NUL ends at
  // its size), so the caller knows what may be written.
  for (const auto* field : {&record.DumpFile, &record.LogFile}) {
    size_t length = 0;
    while (length < 260 && (*field)[length] != L'\0') ++length;
    // Empty fields print nothing. stdout is flushed before the child starts, so these lines come
    // before anything it prints.
    if (length > 0) std::printf("named: %s\n", Hex(std::wstring(*field, length)).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int wmain() {
  std::wstring line = ::GetCommandLineW();
  std::wstring childLine;
  // Splits the raw command line at the first " -- ". Everything after it is passed to the child
  // unchanged, and only the part before it is split into argv. A --cmd-hex value, if given,
  // replaces that child line.
  const size_t separator = line.find(L" -- ");
  if (separator != std::wstring::npos) {
    childLine = line.substr(separator + 4);
    line = line.substr(0, separator);
  }
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  std::wstring name, app, sp = L"keep", fp = L"keep", pid = L"self", tid = L"self", main = L"self", pointers = L"self",
                          registers = L"keep", fuzzDir;
  // The default code is EXCEPTION_ACCESS_VIOLATION and the default wait is four minutes.
  DWORD code = 0xC0000005, timeout = 240000;
  ULONG_PTR address = 0;
  bool zero = false, unterminated = false, haveAddress = false, fuzz = false;
  uint64_t seed = 0;
  for (int i = 1; argv != nullptr && i < argc; ++i) {
    std::wstring a = argv[i];
    // Matches by prefix and stores the rest of the argument. "--fuzz=" does not match
    // "--fuzz-dir=..." because the characters after "fuzz" differ. Unknown arguments are skipped
    // without error.
    auto take = [&](const wchar_t* prefix, std::wstring& value) {
      size_t n = wcslen(prefix);
      if (a.compare(0, n, prefix) != 0) return false;
      value = a.substr(n);
      return true;
    };
    std::wstring text;
    if (take(L"--name=", name) || take(L"--app=", app) || take(L"--sp=", sp) || take(L"--fp=", fp) ||
        take(L"--pid=", pid) || take(L"--tid=", tid) || take(L"--main=", main) || take(L"--pointers=", pointers) ||
        take(L"--registers=", registers) || take(L"--fuzz-dir=", fuzzDir))
      continue;
    // --code and --address are read as hex, --fuzz and --timeout-ms as decimal; text that does not
    // parse gives 0.
    if (take(L"--code=", text))
      code = static_cast<DWORD>(wcstoul(text.c_str(), nullptr, 16));
    else if (take(L"--address=", text))
      haveAddress = true, address = static_cast<ULONG_PTR>(wcstoull(text.c_str(), nullptr, 16));
    else if (take(L"--cmd-hex=", text))
      childLine = FromHex(text);
    else if (take(L"--timeout-ms=", text))
      timeout = static_cast<DWORD>(_wtoi(text.c_str()));
    else if (take(L"--fuzz=", text))
      fuzz = true, seed = wcstoull(text.c_str(), nullptr, 10);
    else if (a == L"--zero")
      zero = true;
    else if (a == L"--unterminated")
      unterminated = true;
  }
  if (argv != nullptr) ::LocalFree(argv);
  if (app.empty()) return 250;  // also the ended process made for --pid=exited

  DWORD workerId = 0;
  // The worker's id and stack must exist before the record is filled: "worker" choices and Mutate
  // read them.
  fp::ScopedHandle worker(::CreateThread(nullptr, 0, Worker, nullptr, 0, &workerId));
  while (!g_workerReady) ::Sleep(10);

  // The mapping is backed by the paging file and is exactly one TExceptionContext in size. If a
  // mapping with this name already exists it is opened instead, and the ZeroMemory below clears
  // it. A failure here, or failing to start the child, returns 251.
  fp::ScopedHandle mapping(
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TExceptionContext), name.c_str()));
  if (!mapping) return 251;
  fp::ScopedMappedView view(::MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, sizeof(TExceptionContext)));
  if (!view) return 251;
  auto* record = static_cast<TExceptionContext*>(view.get());
  ::ZeroMemory(record, sizeof *record);

  // What the client's own exception pointers point to; they stay valid
  // while Faultpost reads them.
  static CONTEXT captured;
  static EXCEPTION_RECORD exception;
  static EXCEPTION_POINTERS own;
  // With --zero nothing below runs, so the child sees an all-zero block with no ids at all.
  if (!zero) {
    captured.ContextFlags = CONTEXT_FULL;
    ::RtlCaptureContext(&captured);
    exception.ExceptionCode = code;
    exception.ExceptionAddress = haveAddress ? reinterpret_cast<void*>(address)
                                             : reinterpret_cast<void*>(InstructionPointer(captured));
    record->ExceptionCode = code;
    record->ExceptionAddress = reinterpret_cast<ULONG_PTR>(exception.ExceptionAddress);
    // --registers=zero leaves both contexts all zero, ContextFlags included, while
    // ExceptionPointers still leads to the full capture. Otherwise the main-thread context copies
    // the adjusted one, so both hold the same registers.
    if (registers != L"zero") {
      record->ThreadContext = captured;
      SetRegisters(record->ThreadContext, sp, fp);
      record->MainThreadContext = record->ThreadContext;
    }
    // The copied record has NumberParameters 0 and no chained record.
    record->ExceptionRecord = exception;
    own = {&exception, &captured};
    record->ExceptionPointers = pointers == L"zero" ? 0 : reinterpret_cast<ULONG_PTR>(&own);

    // "self" means this thread, the one whose context was captured; unknown words also mean self.
    auto threadOf = [&](const std::wstring& which) -> DWORD {
      if (which == L"worker") return workerId;
      if (which == L"exited") return ExitedThreadId();
      if (which == L"bogus") return 0xFFFFFFF0u;
      if (which == L"zero") return 0;
      return ::GetCurrentThreadId();
    };
    record->ThreadId = threadOf(tid);
    record->MainThreadId = threadOf(main);
    // Any --pid value other than zero names this process. "exited" then replaces all three ids
    // with the ended process and its only thread, overriding --tid and --main; if that process
    // cannot be started, the ids stay as already set.
    record->ProcessId = pid == L"zero" ? 0 : ::GetCurrentProcessId();
    if (pid == L"exited") {
      DWORD processId = 0, threadId = 0;
      if (ExitedProcess(processId, threadId)) {
        record->ProcessId = processId;
        record->ThreadId = threadId;
        record->MainThreadId = threadId;
      }
    }
    // These texts are filled after the ids and before Mutate, so a fuzz seed can still overwrite
    // them.
    if (unterminated) {
      Fill(record->LogTail, L'T');
      Fill(record->InfoLine, L'I');
      Fill(record->ExtraInfo, L'E');
      Fill(record->StatisticsText, L'S');
    }
    // Fuzzing runs last, so a seed mutates the record that all the other options built.
    if (fuzz) Mutate(seed, fuzzDir, *record, exception, own, workerId);
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started = {};
  // CreateProcessW may write into its command-line buffer, so it gets the string's writable
  // storage.
  if (!::CreateProcessW(app.c_str(), &childLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
    return 251;
  fp::ScopedHandle process(started.hProcess), thread(started.hThread);
  DWORD exitCode = 252;
  // On timeout the child is terminated with 252 and 252 is reported; otherwise its own exit code
  // is used. The code is printed as a signed long, so NTSTATUS-style codes show as negative.
  if (::WaitForSingleObject(process.get(), timeout) != WAIT_OBJECT_0)
    ::TerminateProcess(process.get(), 252);
  else
    ::GetExitCodeProcess(process.get(), &exitCode);
  std::printf("exit code %ld\n", static_cast<long>(exitCode));
  std::fflush(stdout);
  ::ExitProcess(exitCode);  // the worker sleeps forever
}
