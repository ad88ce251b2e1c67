#pragma once
#include <windows.h>

#include <functional>
#include <string>

#include "analysis/crash_log.h"
#include "app/command_line.h"
#include "intake/exception_context.h"
#include "intake/handover_checks.h"

class CReportData;

// The steps of one report pass, as the last-resort handler names them.
enum class ReportStep { Intake, MiniDump, CrashLog, FullDump, ComponentCheck, Outcome };
const wchar_t* ReportStepName(ReportStep step);
using ReportStepObserver = void (*)(ReportStep step);

// One report pass: 0 when it reached an outcome, -1 when it ended early.
// `restart` is written only when an outcome was reached. `observer`, when
// given, hears each step as it begins.
int ReportCrash(HINSTANCE instance, UINT* restart, ReportStepObserver observer = nullptr);

enum class ReportOutcome { Dialog, Silent, LocalOnly };
ReportOutcome ChooseOutcome(int showDialog, int sendReport);

struct MiniDumpCall {
  std::wstring path;
  DWORD mode = 0;
  DWORD processId = 0;
  DWORD threadId = 0;
  fp::CheckedException exception;
};

struct ComponentHint {
  std::wstring linkText;
  std::wstring linkUrl;
  std::wstring hintText;
};

// Everything the pass asks of the platform and of the other subsystems.
// ReportCrash fills it with the real ones; tests with recording fakes.
struct ReportServices {
  std::function<void(const std::wstring&)> log;
  std::function<void(ReportStep)> enterStep;
  std::function<std::wstring()> reportDirectory;
  std::function<ArgumentList()> arguments;
  DWORD ownProcessId = 0;
  // False when the named block cannot be mapped; otherwise `snapshot`
  // holds a copy of the record as it was when mapped.
  std::function<bool(const std::wstring& name, TExceptionContext& snapshot)> openBlock;
  std::function<void()> closeBlock;
  std::function<bool(DWORD exceptionCode)> shouldWriteFullDump;
  std::function<bool(const std::wstring&)> fileExists;
  std::function<bool(const std::wstring&)> isDirectory;
  std::function<void(const std::wstring&)> deleteFile;
  std::function<bool(DWORD processId, ULONG_PTR address, void* buffer, size_t size)> readClient;
  std::function<bool(const MiniDumpCall&)> writeMiniDump;
  // The request's contexts point into the pass's own copy of the record,
  // its texts into the pass's strings: both valid during the call.
  std::function<bool(const std::wstring& path, const CrashLogRequest&)> writeCrashLog;
  std::function<void(DWORD processId)> checkModules;
  std::function<ComponentHint()> componentHint;
  std::function<void()> startWindowLibrary;
  std::function<void()> stopWindowLibrary;
  // Runs the outcome on `data` (the dialog object in the real pass), which
  // holds the report data and, afterwards, the user's restart answer.
  std::function<void(ReportOutcome, const ComponentHint&, CReportData& data)> runOutcome;
};

// The pass over any services; `data` receives the report data.
int RunReportPass(const ReportServices& services, CReportData& data, UINT* restart);

// The full-dump ring of four names in the report directory: the first free
// index (4 when all exist), the name after it to delete, and the name to
// write. `exists` answers for an index.
struct FullDumpChoice {
  std::wstring path;
  std::wstring deleteFirst;
};
FullDumpChoice ChooseFullDumpPath(const std::wstring& reportDirectory,
                                  const std::function<bool(const std::wstring&)>& exists);
std::wstring ChooseFullDumpPath(const std::wstring& reportDirectory);

// "@#exception_code=0x%08x@#exception_addr=0x%08x" (16 digits for an x64
// address, which must not be cut).
std::wstring StatisticsSuffix(DWORD exceptionCode, ULONG_PTR exceptionAddress);
