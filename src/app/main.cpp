#include <windows.h>
#include <shellapi.h>

#include <stdexcept>
#include <string>

#include "app/command_line.h"
#include "app/component_repairer.h"
#include "base/paths.h"
#include "app/report_driver.h"
#include "app/run_modes.h"
#include "log/logger.h"

namespace {
// Before the entry runs, so nothing Faultpost loads by name alone comes from
// the application or current directory.
const HRESULT g_dllSearchPathRestricted = RestrictDllSearchPath();

void Log(const wchar_t* text) { tp::get_logger().write(0, text, true); }

// What the last-resort handler needs, made ready while the process is still
// sound: the step the report pass is in, and the whole command line of the
// repair pass it would start.
const wchar_t* volatile g_step = L"start";
LONG volatile g_repairStarted = 0;
std::wstring g_programPath;
std::wstring g_fallbackRepairLine;

void PrepareFallbackRepairLine(const std::wstring& repairArgument) {
  g_fallbackRepairLine = L"\"" + g_programPath + L"\" " + ComposeRepairParameters(repairArgument, std::wstring());
}

// True for the one caller that may start the repair pass.
bool TakeRepairStart() { return ::InterlockedExchange(&g_repairStarted, 1) == 0; }

void StartFallbackRepairPass() {
  if (g_programPath.empty() || !TakeRepairStart()) return;
  // CreateProcessW may write into the command line it is given.
  static wchar_t line[32768];
  const size_t length = g_fallbackRepairLine.size() < 32767 ? g_fallbackRepairLine.size() : 32767;
  g_fallbackRepairLine.copy(line, length);
  line[length] = L'\0';
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION started = {};
  if (::CreateProcessW(g_programPath.c_str(), line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
  }
}

// A processor fault in the report pass: the one line that says where, the
// repair pass the pass owes, and an exit code that is not a report's.
LONG WINAPI LastResort(EXCEPTION_POINTERS* pointers) {
  static LONG volatile entered = 0;
  const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
  const DWORD code = record != nullptr && record->ExceptionCode != 0 ? record->ExceptionCode : 1u;
  if (::InterlockedExchange(&entered, 1) == 0) {
    Log(tp::wformat(L"report pass fault[0x%08x] at[0x%p] in step[%s]", static_cast<unsigned>(code),
                    record != nullptr ? record->ExceptionAddress : nullptr, g_step));
  }
  // Also when the line above faulted in turn and brought us here again.
  StartFallbackRepairPass();
  ::TerminateProcess(::GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;
}

#ifdef FAULTPOST_FAULT_INJECTION
// Test builds only: a real access violation at the step named by
// FAULTPOST_FAULT_STEP, or a C++ exception when it reads "throw <step>".
ULONG_PTR volatile g_faultAddress = 0x10;

void InjectFault(const wchar_t* step) {
  wchar_t wanted[64] = {};
  if (::GetEnvironmentVariableW(L"FAULTPOST_FAULT_STEP", wanted, 64) == 0) return;
  if (wcscmp(wanted, step) == 0) *reinterpret_cast<volatile int*>(g_faultAddress) = 1;
  if (wcsncmp(wanted, L"throw ", 6) == 0 && wcscmp(wanted + 6, step) == 0) throw std::runtime_error("injected");
}
#else
void InjectFault(const wchar_t*) {}
#endif

void EnterStep(ReportStep step) {
  g_step = ReportStepName(step);
  // From here on the component check has found what the repair pass is to
  // place.
  if (step == ReportStep::Outcome) PrepareFallbackRepairLine(ComponentRepairer::Instance().GetRepairArgument());
  InjectFault(g_step);
}

int RunReportMode(HINSTANCE instance, const ArgumentList& arguments, int& exitCode) {
  Log(L"bug report in report mode");
  if (!arguments.empty()) {
    g_programPath = arguments[0];
    PrepareFallbackRepairLine(L"rp:");
  }
  ::SetUnhandledExceptionFilter(LastResort);
  UINT restart = 0;
  exitCode = ReportCrash(instance, &restart, EnterStep);
  g_step = L"repair start";
  InjectFault(g_step);
  Log(tp::wformat(L"report crash return[%d]", exitCode));

  const std::wstring parameters = ComposeRepairParameters(ComponentRepairer::Instance().GetRepairArgument(),
                                                          RestartField(arguments, restart));
  Log(tp::wformat(L"bug report restart in repair mode[%s]", parameters.c_str()));
  if (arguments.empty()) {
    // Started with an empty command line: there is no program path to start
    // the repair pass from, and guessing one could start something else.
    Log(L"no program path in cmd line, repair mode not started");
    return exitCode;
  }
  if (TakeRepairStart()) ::ShellExecuteW(nullptr, L"open", arguments[0].c_str(), parameters.c_str(), nullptr, SW_HIDE);
  return exitCode;
}

void RunRepairMode(const ArgumentList& arguments) {
  Log(L"bug report in repair mode");
  const std::wstring restartPath = RepairRestartPath(arguments);
  ComponentRepairer& repairer = ComponentRepairer::Instance();
  repairer.ParseRepairArgument(arguments[2].c_str());
  const int limit = RepairAttemptLimit(restartPath);
  Log(L"start repair");
  RunRepairAttempts(
      limit, [&] { return repairer.TryRepair(); }, [] { ::Sleep(500); });
  Log(L"repair complete");
  if (!restartPath.empty()) {
    Log(L"try restart application");
    ::ShellExecuteW(nullptr, nullptr, restartPath.c_str(), nullptr, nullptr, SW_SHOW);
  } else {
    Log(L"no need restart application");
  }
}
}  // namespace

// The entry's signature is the platform's: the command line stays LPWSTR.
// NOLINTNEXTLINE(readability-non-const-parameter)
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
  (void)g_dllSearchPathRestricted;
  int exitCode = -1;
  try {
    tp::setup_logging();
    Log(tp::wformat(L"bug report start[cmd line=%s]", commandLine ? commandLine : L""));
    ArgumentList arguments;
    SplitCommandLine(arguments);
    Log(L"bug report start parse cmd line compelte");
    if (ChooseRunMode(arguments) == RunMode::Repair) {
      RunRepairMode(arguments);
      exitCode = -1;
    } else {
      RunReportMode(instance, arguments, exitCode);
    }
  } catch (...) {
    // The code recorded so far stands: -1 until the report pass returned.
    // A report pass still owes its repair pass (none when the repair mode
    // or an empty command line was chosen).
    StartFallbackRepairPass();
  }
  return exitCode;
}
