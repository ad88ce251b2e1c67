/*
 * Runs one report pass over a crash that a client process described in a shared memory block. It
 * copies the block, writes a minidump, the plain-text crash log and, for some exception codes, a
 * full-memory dump. It then checks the crashed process's components, and finally shows the dialog,
 * uploads silently or only keeps the files. RunReportPass reaches the outside world only through
 * the ReportServices callbacks, so it can run against substitutes. ReportCrash fills those
 * callbacks with the real shared block, file system, dump writers, component repairer and dialog.
 * enterStep announces each step just before it runs.
 */
#include "app/report_driver.h"

#include <io.h>
#include <commctrl.h>

#include <memory>

#include "analysis/crash_log.h"
#include "analysis/info_header.h"
#include "analysis/minidump.h"
#include "app/component_repairer.h"
#include "base/paths.h"
#include "base/scoped_handle.h"
#include "base/str_conv.h"
#include "intake/sharing_memory.h"
#include "log/logger.h"
#include "ui/app_module.h"
#include "ui/main_dlg.h"

namespace {
// A missing argument reads as 0, and so does one _wtoi cannot parse.
int ArgumentNumber(const ArgumentList& arguments, size_t position) {
  return arguments.size() > position ? _wtoi(arguments[position].c_str()) : 0;
}

// A path the record names, or `fallback` when that path is one Faultpost
// must not write (a device, a directory, a relative or malformed path).
std::wstring ReportPathFrom(const std::wstring& named, const std::wstring& fallback, const ReportServices& services) {
  // An empty field means the client named no path: the default stands and nothing is logged.
  if (named.empty()) return fallback;
  if (fp::UsableReportPath(named) && !services.isDirectory(named)) return named;
  services.log(std::wstring(tp::wformat(L"unusable path in share memory[%s], default kept", named.c_str())));
  return fallback;
}
}  // namespace

// These are the names the last-resort handler in main logs as the current step; a value outside
// the enum yields "unknown".
const wchar_t* ReportStepName(ReportStep step) {
  switch (step) {
    case ReportStep::Intake: return L"intake";
    case ReportStep::MiniDump: return L"mini dump";
    case ReportStep::CrashLog: return L"crash log";
    case ReportStep::FullDump: return L"full dump";
    case ReportStep::ComponentCheck: return L"component check";
    case ReportStep::Outcome: return L"outcome";
  }
  return L"unknown";
}

// The dialog wins over sending, and any nonzero value counts: (1,1) gives Dialog, (0,1) Silent and
// (0,0) LocalOnly.
ReportOutcome ChooseOutcome(int showDialog, int sendReport) {
  if (showDialog != 0) return ReportOutcome::Dialog;
  if (sendReport != 0) return ReportOutcome::Silent;
  return ReportOutcome::LocalOnly;
}

// Rotates over full.0.dmp to full.3.dmp. It takes the first free index and names the next one for
// deletion, so the following pass finds a free slot. With 0 and 1 present it writes 2 and deletes
// 3; with all four present the index reaches 4, so 0 is overwritten and 1 is deleted.
FullDumpChoice ChooseFullDumpPath(const std::wstring& reportDirectory,
                                  const std::function<bool(const std::wstring&)>& exists) {
  auto name = [&](int index) { return std::wstring(tp::wformat(L"%sfull.%d.dmp", reportDirectory.c_str(), index)); };
  int index = 0;
  while (index < 4 && exists(name(index))) ++index;
  return FullDumpChoice{name(index % 4), name((index + 1) % 4)};
}

// This form checks the real file system and deletes the following slot itself.
std::wstring ChooseFullDumpPath(const std::wstring& reportDirectory) {
  FullDumpChoice choice = ChooseFullDumpPath(reportDirectory,
                                             [](const std::wstring& path) { return _waccess_s(path.c_str(), 0) == 0; });
  ::DeleteFileW(choice.deleteFirst.c_str());
  return choice.path;
}

// Gives the code as 8 hex digits and the address as 16 digits in 64-bit builds, 8 in 32-bit
// builds.
std::wstring StatisticsSuffix(DWORD exceptionCode, ULONG_PTR exceptionAddress) {
#ifdef _WIN64
  return tp::wformat(L"@#exception_code=0x%08x@#exception_addr=0x%016I64x", static_cast<unsigned>(exceptionCode),
                     static_cast<unsigned long long>(exceptionAddress))
      .c_str();
#else
  return tp::wformat(L"@#exception_code=0x%08x@#exception_addr=0x%08x", static_cast<unsigned>(exceptionCode),
                     static_cast<unsigned>(exceptionAddress))
      .c_str();
#endif
}

// Returns -1 when there are fewer than four arguments or the block holds no exception, and 0 once
// the outcome has run; *restart is written only on the 0 path. The default paths go into data
// before anything can fail.
int RunReportPass(const ReportServices& services, CReportData& data, UINT* restart) {
  const std::wstring reportDirectory = services.reportDirectory();
  data.m_crashLogPath = reportDirectory + L"client_info.txt";
  data.m_dumpFilePath = reportDirectory + L"Nimbrel.dmp";

  const ArgumentList arguments = services.arguments();
  // arguments[1] names the shared block and arguments[2] the upload URL; arguments 4 to 7 are
  // optional.
  if (arguments.size() < 4) return -1;

  services.enterStep(ReportStep::Intake);
  services.log(std::wstring(tp::wformat(L"try open share memory[%s]", arguments[1].c_str())));
  // Our own copy: the client can still write the block, and a field must
  // not change between its check and its use.
  const auto block = std::make_unique<TExceptionContext>();
  const bool opened = services.openBlock(arguments[1], *block);
  // An exception code of 0 is treated as no crash; the block is closed on this path too.
  if (!opened || block->ExceptionCode == 0) {
    services.log(std::wstring(tp::wformat(L"open share memory failed or non exception[%d]",
                                          opened ? static_cast<int>(block->ExceptionCode) : 0)));
    services.closeBlock();
    return -1;
  }
  services.log(std::wstring(tp::wformat(L"open share memory[%s] succeed", arguments[1].c_str())));

  // The paths in the block replace the defaults only when ReportPathFrom accepts them.
  data.m_dumpFilePath = ReportPathFrom(fp::FieldText(block->DumpFile), data.m_dumpFilePath, services);
  data.m_crashLogPath = ReportPathFrom(fp::FieldText(block->LogFile), data.m_crashLogPath, services);
  data.m_uploadUrl = arguments[2];
  const ReportOutcome outcome = ChooseOutcome(ArgumentNumber(arguments, 4), ArgumentNumber(arguments, 5));
  data.m_deviceId = arguments.size() >= 7 ? arguments[6] : std::wstring(L"[n/a]");
  data.m_statHttps = ArgumentNumber(arguments, 7);

  // Faultpost never reads or dumps itself: the dump writer can deadlock on
  // the locks of the process it runs in.
  const DWORD processId = block->ProcessId == services.ownProcessId ? 0 : block->ProcessId;

  std::wstring fullDumpPath;
  // Only the exception code decides this. The following rotation slot is deleted before either
  // dump is written.
  if (services.shouldWriteFullDump(block->ExceptionCode)) {
    const FullDumpChoice choice = ChooseFullDumpPath(reportDirectory, services.fileExists);
    services.deleteFile(choice.deleteFirst);
    fullDumpPath = choice.path;
  }

  MiniDumpCall dump;
  dump.path = data.m_dumpFilePath;
  dump.mode = kMiniDumpModeNormal;
  dump.processId = processId;
  dump.threadId = block->ThreadId;
  // The reader given here refuses every read when processId was zeroed, so nothing is read from
  // Faultpost's own memory.
  dump.exception = fp::TakeException(*block, [&](ULONG_PTR address, void* buffer, size_t size) {
    return processId != 0 && services.readClient(processId, address, buffer, size);
  });
  services.log(std::wstring(tp::wformat(L"start write mini dump[%s]", data.m_dumpFilePath.c_str())));
  services.enterStep(ReportStep::MiniDump);
  services.writeMiniDump(dump);

  const std::wstring infoText = fp::FieldText(block->InfoLine);
  // Names the full dump before it is written, also when that write fails.
  const std::wstring closingText = fp::FieldText(block->ExtraInfo) +
                                   std::wstring(tp::wformat(L"\r\nfulldump=%s",
                                                            fullDumpPath.empty() ? L"null" : fullDumpPath.c_str()));
  const std::wstring tailText = fp::FieldText(block->LogTail);
  CrashLogRequest crashLog;
  crashLog.exceptionCode = block->ExceptionCode;
  crashLog.faultAddress = block->ExceptionAddress;
  crashLog.processId = processId;
  crashLog.threadId = block->ThreadId;
  // Both contexts point into our copy of the block, which lives until this function returns, well
  // after the crash log is written.
  crashLog.threadContext = &block->ThreadContext;
  crashLog.mainThreadId = block->MainThreadId;
  crashLog.mainThreadContext = &block->MainThreadContext;
  crashLog.infoText = infoText;
  crashLog.closingText = closingText;
  crashLog.tailText = tailText;
  services.log(std::wstring(tp::wformat(L"start write plaim dump[%s]", data.m_crashLogPath.c_str())));
  services.enterStep(ReportStep::CrashLog);
  services.writeCrashLog(data.m_crashLogPath, crashLog);

  // Reuses the minidump's process, thread and exception with another path and mode, and runs only
  // after the crash log is written.
  if (!fullDumpPath.empty()) {
    services.enterStep(ReportStep::FullDump);
    dump.path = fullDumpPath;
    dump.mode = kMiniDumpModeFullMemory;
    services.writeMiniDump(dump);
  }

  // Runs before Outcome, so the hint texts and pending modules are ready when the dialog or the
  // repair argument needs them.
  services.enterStep(ReportStep::ComponentCheck);
  services.checkModules(processId);

  data.m_statText = fp::FieldText(block->StatisticsText) +
                    StatisticsSuffix(block->ExceptionCode, block->ExceptionAddress);
  data.m_clientVersion = ExtractClientVersion(infoText);
  services.closeBlock();

  // On this step the observer in main builds the fallback repair line from the component check's
  // result.
  services.enterStep(ReportStep::Outcome);
  services.startWindowLibrary();
  ComponentHint hint;
  // Only the dialog outcome fetches the hint; the other outcomes pass an empty ComponentHint.
  switch (outcome) {
    case ReportOutcome::Dialog:
      services.log(L"show report crash dialog");
      hint = services.componentHint();
      break;
    case ReportOutcome::Silent: services.log(L"report crash without show report crash dialog"); break;
    case ReportOutcome::LocalOnly: services.log(L"save dump local and do not report crash"); break;
  }
  services.runOutcome(outcome, hint, data);
  services.stopWindowLibrary();
  *restart = data.m_restart;
  return 0;
}

// The dialog also serves as the report data, so what RunReportPass fills in is what the dialog and
// the upload use. Everything the lambdas capture by reference lives in this frame until
// RunReportPass returns.
int ReportCrash(HINSTANCE instance, UINT* restart, ReportStepObserver observer) {
  CMainDlg dialog;
  KELP::CSharingMemory<TExceptionContext> shared;

  ReportServices services;
  services.log = [](const std::wstring& text) { tp::get_logger().write(0, text.c_str(), true); };
  services.enterStep = [observer](ReportStep step) {
    if (observer != nullptr) observer(step);
  };
  services.reportDirectory = [] { return GetReportDirectory(); };
  // The command line is split again from the process rather than passed in.
  services.arguments = [] {
    ArgumentList arguments;
    SplitCommandLine(arguments);
    return arguments;
  };
  services.ownProcessId = ::GetCurrentProcessId();
  // The whole block is copied once, and from then on only the copy is used.
  services.openBlock = [&shared](const std::wstring& name, TExceptionContext& snapshot) {
    if (!shared.Open(name.c_str())) return false;
    ::CopyMemory(&snapshot, shared.Get(), sizeof snapshot);
    return true;
  };
  services.closeBlock = [&shared] { shared.Close(); };
  services.shouldWriteFullDump = [](DWORD code) { return ShouldWriteFullDump(code); };
  services.fileExists = [](const std::wstring& path) { return _waccess_s(path.c_str(), 0) == 0; };
  services.isDirectory = [](const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  };
  services.deleteFile = [](const std::wstring& path) { ::DeleteFileW(path.c_str()); };
  // Opens a fresh read-only handle for each call; a short read counts as a failure.
  services.readClient = [](DWORD processId, ULONG_PTR address, void* buffer, size_t size) {
    fp::ScopedHandle process(::OpenProcess(PROCESS_VM_READ, FALSE, processId));
    SIZE_T read = 0;
    return process && ::ReadProcessMemory(process.get(), reinterpret_cast<LPCVOID>(address), buffer, size, &read) &&
           read == size;
  };
  services.writeMiniDump = [](const MiniDumpCall& call) {
    // Our own copies, so the dump writer reads nothing the client could
    // have left malformed.
    fp::CheckedException copy = call.exception;
    EXCEPTION_POINTERS pointers = {&copy.record, &copy.context};
    return WriteMiniDump(0, reinterpret_cast<ULONG_PTR>(&pointers), call.processId, call.threadId, call.path,
                         call.mode);
  };
  services.writeCrashLog = [](const std::wstring& path, const CrashLogRequest& request) {
    return WriteCrashLog(path, request);
  };
  services.checkModules = [](DWORD processId) { ComponentRepairer::Instance().CheckModules(processId); };
  services.componentHint = [] {
    const ComponentRepairer& repairer = ComponentRepairer::Instance();
    ComponentHint hint;
    hint.linkText = repairer.GetLinkText();
    hint.linkUrl = repairer.GetLinkUrl();
    hint.hintText = repairer.GetHintText();
    return hint;
  };
  services.startWindowLibrary = [instance] {
    // The window library needs user32 bound to this thread, the common
    // control classes the dialog uses, and the module its resources live in.
    ::DefWindowProcW(nullptr, 0, 0, 0);
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&controls);
    g_appModule.Init(instance);
  };
  services.stopWindowLibrary = [] { g_appModule.Term(); };
  // LocalOnly does nothing here, since the dumps and the log are already on disk.
  services.runOutcome = [&dialog](ReportOutcome outcome, const ComponentHint& hint, CReportData&) {
    if (outcome == ReportOutcome::Dialog) {
      dialog.SetCrashHint(hint.hintText.c_str(), 0x00FF0000, hint.linkUrl.c_str(), hint.linkText.c_str());
      dialog.DoModal(::GetActiveWindow());
    } else if (outcome == ReportOutcome::Silent) {
      dialog.PostCrashStatistics();
      dialog.UploadReport();
    }
  };
  return RunReportPass(services, dialog, restart);
}
