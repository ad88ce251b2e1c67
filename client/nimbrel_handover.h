#pragma once
// The client side of the crash hand-over. Link this library into a Windows
// client and call InstallCrashHandler once at start-up; an unhandled crash
// (and the runtime's fatal paths: std::terminate, abort, invalid CRT
// parameters, pure virtual calls) is then handed to Faultpost, which reports
// it from outside. The record layout and the codes are in docs/handover.md.
//
// Everything the hand-over needs is prepared by InstallCrashHandler: the
// shared block, Faultpost's command line, and a hand-over thread that waits
// for a crash. After a crash the crashing thread only wakes that thread and
// waits, so it allocates nothing, takes no lock and needs little stack.
#include <windows.h>

#include <string>

namespace nimbrel {

struct HandoverConfig {
  std::wstring faultpostPath;  // Faultpost.exe; empty: beside the client's executable
  std::wstring argument0;      // argument 0 as written on the command line; empty: faultpostPath
  std::wstring blockName;      // empty: "NimbrelCrash_<pid>"
  std::wstring uploadUrl = L"http://127.0.0.1/";
  std::wstring clientPath;  // restarted on request; empty: the client's own executable
  // Optional arguments 4 to 7. Trailing empty ones are left off; an empty
  // one before a given one is passed as Faultpost's own default ("0", or
  // "[n/a]" for the device id).
  std::wstring showDialog;
  std::wstring sendReport;
  std::wstring deviceId;
  std::wstring statHttps;
  // When set, replaces everything after argument 0 (for clients that need
  // their own argument list); passed as written.
  bool useRawArguments = false;
  std::wstring rawArguments;

  // Starting values of the texts that SetCrashText can change later.
  std::wstring infoLine;  // see BuildInfoLine
  std::wstring statisticsText;
  std::wstring extraInfo;
  std::wstring logTail;
  std::wstring dumpFile;  // empty: Faultpost's default
  std::wstring logFile;   // empty: Faultpost's default

  DWORD mainThreadId = 0;  // 0: the thread that installs the handler
  // How long the crashed process waits for Faultpost to finish.
  DWORD waitMilliseconds = 10 * 60 * 1000;
  // How long the crashed process waits for Faultpost to be started at all;
  // past it the process ends without a report rather than hang (starting a
  // process can block on a lock the crashing thread itself holds).
  DWORD startMilliseconds = 30 * 1000;

  // For the library's own tests: the hand-over thread faults while it fills
  // the record.
  bool testFaultInsideHandover = false;
  // For the library's own tests: the hand-over thread stops this long after
  // it has created Faultpost, before it lets it run.
  DWORD testHandoverDelayMilliseconds = 0;
};

enum class HandoverResult {
  Ok,
  AlreadyInstalled,    // InstallCrashHandler was called before
  QuoteInArgument,     // a double quote in an argument of Faultpost's command line
  EmptyArgument,       // Faultpost's path, the block name, the upload URL or the client path is empty
  InvalidBlockName,    // a backslash other than a "Local\" or "Global\" prefix
  TextTooLong,         // a text or path does not fit its field of the record
  CommandLineTooLong,  // longer than CreateProcessW accepts
  BlockInUse,          // a block of that name exists already (another process's)
  BlockNotCreated,     // the shared block could not be created or mapped
  MainThreadNotFound,  // mainThreadId names no thread that can be opened
  SystemRefused,       // an event or the hand-over thread could not be created
};

// A short English description of a result, for the client's own log.
const wchar_t* DescribeResult(HandoverResult result);

// "OS VERSION: <os>  IM VERSION: <im>  IP: <ip>  OrvelID: <id>".
std::wstring BuildInfoLine(const std::wstring& osVersion, const std::wstring& imVersion, const std::wstring& ip,
                           const std::wstring& accountId);

// Checks the config and builds the command line Faultpost is started with,
// argument 0 included, into `line`. `blockName` must be the resolved name.
// Anything but Ok leaves `line` empty.
HandoverResult BuildFaultpostCommandLine(const HandoverConfig& config, const std::wstring& faultpostPath,
                                         const std::wstring& blockName, const std::wstring& clientPath,
                                         std::wstring& line);

// Prepares the hand-over and installs the unhandled-exception filter, the
// terminate handler, the abort signal handler, the CRT invalid-parameter
// handler and the pure-virtual-call handler. Nothing is installed unless
// the result is Ok. Call it once, early, from any thread.
HandoverResult InstallCrashHandler(const HandoverConfig& config);

// Installs the unhandled-exception filter and the runtime handlers again
// (a library or the runtime may have replaced them since). Returns true
// when the filter had been replaced.
bool RearmCrashHandler();

// Asks the system to keep this much stack in reserve for the filter when
// this thread overflows its stack; InstallCrashHandler does it for the
// installing thread. Call it at the start of threads of your own.
void ReserveCrashStack();

// The texts of the record that may change while the client runs. Updating
// one copies it into storage prepared at install time; a crash at any
// moment sees either the old or the new text, never a mix.
enum class CrashText { InfoLine, StatisticsText, ExtraInfo, LogTail, DumpFile, LogFile };

enum class TextResult { Ok, Truncated, NotInstalled };

// Thread-safe; a text longer than its field is cut (Truncated). May be
// called from any thread at any time after InstallCrashHandler.
TextResult SetCrashText(CrashText which, const wchar_t* text);

// Reports a fatal condition of the client's own: hands over a report with
// the context of the caller and ends the process with `code`. Use a code
// with bit 29 set (customer-defined) other than the ones below.
[[noreturn]] void ReportCrashNow(DWORD code);

// The codes the synthetic crash kinds are reported with (the process's exit
// code is the same). The hardware kinds keep the system's own code.
constexpr DWORD kUncaughtCppExceptionCode = 0xE06D7363;  // a C++ exception nobody caught
constexpr DWORD kTerminateCode = 0xE04E0001;             // std::terminate without an exception
constexpr DWORD kPureVirtualCallCode = 0xE04E0002;       // a pure virtual function called
constexpr DWORD kReportNowCode = 0xE04E0003;             // suggested for ReportCrashNow
constexpr DWORD kAbortCode = 0x40000015;                 // abort(): STATUS_FATAL_APP_EXIT
constexpr DWORD kInvalidParameterCode = 0xC0000417;      // STATUS_INVALID_CRUNTIME_PARAMETER

}  // namespace nimbrel
