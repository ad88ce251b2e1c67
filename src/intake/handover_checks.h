#pragma once
// The hand-over record is written by a process that has just crashed, and
// the shared block stays writable by it while Faultpost works: nothing in it
// reaches a platform call before it has been copied and checked here.
#include <windows.h>

#include <functional>
#include <string>

#include "intake/exception_context.h"

namespace fp {

// Reads `size` bytes at `address` of the crashed process; true only when
// all of them were read.
using ClientReader = std::function<bool(ULONG_PTR address, void* buffer, size_t size)>;

enum class ExceptionSource {
  Block,   // the record and context copied into the shared block
  Client,  // read from behind the client's ExceptionPointers
};

// An exception record and the faulting thread's registers that live in
// Faultpost's own memory and hold nothing a reader of them can overrun.
struct CheckedException {
  EXCEPTION_RECORD record;
  CONTEXT context;
  ExceptionSource source;
};

// The record with at most EXCEPTION_MAXIMUM_PARAMETERS parameters counted
// and no chained record: the chain's address belongs to the crashed
// process, and no reader of our copy may follow it.
EXCEPTION_RECORD CheckedRecord(const EXCEPTION_RECORD& given);

// When the client gave its EXCEPTION_POINTERS, the record and context they
// point to, read through `read` and checked; they are taken only when all
// three reads succeed and the record names the exception the block
// reports. The block's own copies otherwise.
CheckedException TakeException(const TExceptionContext& block, const ClientReader& read);

// Whether a DumpFile or LogFile text names a file Faultpost may create: a
// full path on a drive ("C:\...") or a share ("\\server\share\..."), shorter
// than MAX_PATH, ending in a file name, with no character a file name cannot
// hold and no DOS device name (CON, NUL, COM1, ... also with an extension)
// as any part. Paths into the device namespaces ("\\.\", "\\?\", "\??\")
// are refused: they reach disks and devices as well as files. ".." parts are
// taken as they come; the client could name the resolved path anyway.
bool UsableReportPath(const std::wstring& path);

}  // namespace fp
