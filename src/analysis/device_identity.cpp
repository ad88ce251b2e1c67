/*
 * Reads the volume serials and the first Ethernet adapter's address and IP, and joins them into a
 * device identifier. System calls stay in GetVolumeSerial and GetEthernetAdapterInfo, while
 * TakeFirstEthernetAdapter and ComposeDeviceId work on plain data. A value that cannot be read
 * becomes an empty or zero part, never an error.
 */
#include "analysis/device_identity.h"

#include <cstring>

#include "base/scoped_handle.h"
#include "base/str_conv.h"
#include "log/logger.h"

DWORD GetVolumeSerial(wchar_t drive) {
  // The device form is tried before the root form; the first that answers gives the serial, and 0
  // comes back when neither does.
  const wchar_t* forms[] = {L"\\\\.\\%c", L"%c:\\"};
  for (const wchar_t* form : forms) {
    tp::wformat root(form, drive);
    DWORD serial = 0, maximumLength = 0, flags = 0;
    wchar_t fileSystem[32] = {};
    if (::GetVolumeInformationW(root, nullptr, 0, &serial, &maximumLength, &flags, fileSystem, 32)) return serial;
  }
  return 0;
}

bool TakeFirstEthernetAdapter(const IP_ADAPTER_INFO* head, std::wstring* mac, std::wstring* ip) {
  for (const IP_ADAPTER_INFO* adapter = head; adapter != nullptr; adapter = adapter->Next) {
    if (adapter->Type != MIB_IF_TYPE_ETHERNET) continue;
    if (mac != nullptr) {
      // The length comes from the system's list; never read past the
      // address field whatever it claims.
      UINT length = adapter->AddressLength;
      if (length > sizeof adapter->Address) length = sizeof adapter->Address;
      // Each byte becomes two uppercase hex digits: bytes 00 1A 2B append 001A2B.
      for (UINT i = 0; i < length; ++i)
        *mac += tp::wformat(L"%02X", static_cast<unsigned>(adapter->Address[i])).c_str();
    }
    if (ip != nullptr) {
      // strnlen stops at the field's end even when the text holds no terminating null.
      const char* text = adapter->IpAddressList.IpAddress.String;
      *ip = StrConv::FromAnsi(std::string(text, strnlen(text, sizeof adapter->IpAddressList.IpAddress.String)));
    }
    return true;
  }
  return false;
}

bool GetEthernetAdapterInfo(std::wstring* mac, std::wstring* ip) {
  ULONG size = 0;
  // This first call only learns the needed size; any answer but ERROR_BUFFER_OVERFLOW returns
  // false with the outputs untouched.
  if (::GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW) return false;
  fp::ScopedGlobalMemory block(::GlobalAlloc(GMEM_ZEROINIT, size));
  if (!block) return false;
  auto* list = static_cast<IP_ADAPTER_INFO*>(block.get());  // GMEM_FIXED: the handle is the pointer
  if (::GetAdaptersInfo(list, &size) != ERROR_SUCCESS) return false;
  TakeFirstEthernetAdapter(list, mac, ip);
  return true;
}

std::wstring GetLocalIpAddress() {
  std::wstring ip;
  GetEthernetAdapterInfo(nullptr, &ip);
  return ip;
}

std::wstring ComposeDeviceId(DWORD serialD, DWORD serialC, const std::wstring& macText) {
  // Serials 0x12340000 from D: and 0x00005678 from C: give 0112345678 before the MAC text; a zero
  // serial adds nothing to the OR.
  return tp::wformat(L"01%08X%s", static_cast<unsigned>(serialD | serialC), macText.c_str()).c_str();
}

std::wstring GetDeviceId() {
  std::wstring mac;
  GetEthernetAdapterInfo(&mac, nullptr);
  const DWORD serialD = GetVolumeSerial(L'D');
  const DWORD serialC = GetVolumeSerial(L'C');
  return ComposeDeviceId(serialD, serialC, mac);
}
