// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "platform/event_log.h"
#include "platform/win32_util.h"

namespace kavro::platform::eventlog {

using win::narrow;
using win::widen;

namespace {

std::wstring sourceKey(std::string_view source) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + widen(source);
}

WORD eventType(Kind kind) {
  switch (kind) {
    case Kind::kError:
      return EVENTLOG_ERROR_TYPE;
    case Kind::kWarning:
      return EVENTLOG_WARNING_TYPE;
    default:
      return EVENTLOG_INFORMATION_TYPE;
  }
}

}  // namespace

Status registerSource(std::string_view source, const std::string& messageFile) {
  HKEY key = nullptr;
  std::wstring path = sourceKey(source);
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return fail(win::winError(static_cast<unsigned long>(rc)));
  std::wstring file = widen(messageFile);
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                      reinterpret_cast<const BYTE*>(file.c_str()),
                      static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                        sizeof types);
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return fail(win::winError(static_cast<unsigned long>(rc)));
  return {};
}

Status unregisterSource(std::string_view source) {
  std::wstring path = sourceKey(source);
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return fail(win::winError(static_cast<unsigned long>(rc)));
  }
  return {};
}

Result<std::string> messageFileOf(std::string_view source) {
  std::wstring path = sourceKey(source);
  wchar_t buf[MAX_PATH * 2];
  DWORD size = sizeof buf;
  LSTATUS rc =
      RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), L"EventMessageFile",
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buf, &size);
  if (rc != ERROR_SUCCESS) return fail(win::winError(static_cast<unsigned long>(rc)));
  return narrow(buf);
}

Status report(std::string_view source, Kind kind, std::string_view text) {
  std::wstring name = widen(source);
  HANDLE h = RegisterEventSourceW(nullptr, name.c_str());
  if (!h) return fail(win::lastError());
  std::wstring message = widen(text);
  LPCWSTR strings[1] = {message.c_str()};
  BOOL ok = ReportEventW(h, eventType(kind), 0, static_cast<DWORD>(kind), nullptr, 1, 0, strings,
                         nullptr);
  DWORD err = ok ? 0 : GetLastError();
  DeregisterEventSource(h);
  if (!ok) return fail(win::winError(err));
  return {};
}

Result<std::string> render(const std::string& messageFile, Kind kind, std::string_view text) {
  std::wstring file = widen(messageFile);
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) return fail(win::lastError());
  std::wstring message = widen(text);
  DWORD_PTR args[1] = {reinterpret_cast<DWORD_PTR>(message.c_str())};
  LPWSTR out = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      module, static_cast<DWORD>(kind), 0, reinterpret_cast<LPWSTR>(&out), 0,
      reinterpret_cast<va_list*>(args));
  DWORD err = n ? 0 : GetLastError();
  FreeLibrary(module);
  if (!n) return fail(win::winError(err));
  std::wstring result(out, n);
  LocalFree(out);
  // The message compiler ends every message with a line break.
  while (!result.empty() && (result.back() == L'\n' || result.back() == L'\r')) result.pop_back();
  return narrow(result);
}

}  // namespace kavro::platform::eventlog
