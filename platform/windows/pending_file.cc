#include "platform/windows/pending_file.h"

#include <gdiplus.h>

#include <new>

namespace {

// The save under way: the temporary file's name while it exists under that name, and its handle
// while it is being written. Every change is made holding the lock, and EndInterrupted keeps it.
struct PendingFile {
  CRITICAL_SECTION lock;
  NativeString name;
  bool set = false;
};

PendingFile& Pending() {
  static PendingFile* pending = [] {
    auto* made = new PendingFile;
    InitializeCriticalSection(&made->lock);
    return made;
  }();
  return *pending;
}

// Holds the pending file's lock for one change.
class PendingLock {
 public:
  PendingLock() { EnterCriticalSection(&Pending().lock); }
  ~PendingLock() { LeaveCriticalSection(&Pending().lock); }
  PendingLock(const PendingLock&) = delete;
  PendingLock& operator=(const PendingLock&) = delete;
};

// A stream over a file of ours, for the encoder to write the image into.
class FileStream final : public IStream {
 public:
  explicit FileStream(HANDLE file) : file_(file) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (IsEqualIID(id, __uuidof(IUnknown)) || IsEqualIID(id, __uuidof(ISequentialStream)) ||
        IsEqualIID(id, __uuidof(IStream))) {
      *out = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  HRESULT STDMETHODCALLTYPE Read(void* into, ULONG size, ULONG* done) override {
    DWORD read = 0;
    const BOOL ok = ReadFile(file_, into, size, &read, nullptr);
    if (done != nullptr) *done = read;
    if (!ok) return HRESULT_FROM_WIN32(GetLastError());
    return read == size ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Write(const void* from, ULONG size, ULONG* done) override {
    const auto* bytes = static_cast<const BYTE*>(from);
    ULONG total = 0;
    while (total < size) {
      DWORD written = 0;
      if (!WriteFile(file_, bytes + total, size - total, &written, nullptr) || written == 0) {
        if (done != nullptr) *done = total;
        return STG_E_MEDIUMFULL;
      }
      total += written;
    }
    if (done != nullptr) *done = total;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    LARGE_INTEGER now{};
    if (origin > STREAM_SEEK_END || !SetFilePointerEx(file_, move, &now, origin)) return STG_E_INVALIDFUNCTION;
    if (position != nullptr) position->QuadPart = static_cast<ULONGLONG>(now.QuadPart);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
    LARGE_INTEGER here{}, zero{}, end{};
    end.QuadPart = static_cast<LONGLONG>(size.QuadPart);
    if (!SetFilePointerEx(file_, zero, &here, FILE_CURRENT) || !SetFilePointerEx(file_, end, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(file_) || !SetFilePointerEx(file_, here, nullptr, FILE_BEGIN)) {
      return STG_E_MEDIUMFULL;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file_, &size)) return STG_E_ACCESSDENIED;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = static_cast<ULONGLONG>(size.QuadPart);
    stat->grfMode = STGM_READWRITE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  ~FileStream() = default;
  HANDLE file_;
  LONG references_ = 1;
};

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      EndInterrupted();
    default:
      return FALSE;
  }
}

}  // namespace

void GuardConsole() {
  Pending();
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void EndInterrupted() {
  // NOTE: the lock is never given back: a save on the main thread stops at its next change of
  // the pending file, so nothing it does after this can leave a file behind or empty the
  // clipboard of an image not saved. The file may still be open for writing; it was opened
  // sharing deletion, so it goes when the process's handles close.
  EnterCriticalSection(&Pending().lock);
  if (Pending().set) DeleteFileW(Pending().name.c_str());
  // NOTE: TerminateProcess rather than ExitProcess: the main thread may be inside the encoder
  // holding its locks, which ExitProcess's library shutdown would wait for.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  for (;;) Sleep(INFINITE);
}

Gdiplus::Status SaveImageToNewFile(Gdiplus::GpImage* image, const WCHAR* filename, const CLSID* encoder,
                                   const Gdiplus::EncoderParameters* params) {
  HANDLE file = INVALID_HANDLE_VALUE;
  {
    PendingLock hold;
    // NOTE: the file is opened here, not by the imaging library, so that it can be deleted while
    // it is still being written (the library's own open does not share deletion), and so that a
    // name another file already has is never written over.
    file = CreateFileW(filename, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Gdiplus::Win32Error;
    Pending().name = filename;
    Pending().set = true;
  }
  auto* stream = new (std::nothrow) FileStream(file);
  Gdiplus::Status status = Gdiplus::OutOfMemory;
  if (stream != nullptr) {
    status = Gdiplus::DllExports::GdipSaveImageToStream(image, stream, encoder, params);
    stream->Release();
  }
  const DWORD error = GetLastError();
  {
    PendingLock hold;
    CloseHandle(file);
  }
  SetLastError(error);
  return status;
}

HANDLE CreateSavedFile(const WCHAR* name, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                       DWORD disposition, DWORD flags, HANDLE templateFile) {
  PendingLock hold;
  // NOTE: a new file is shared for deletion, so that an interruption can remove it while open.
  if (disposition == CREATE_NEW) shareMode |= FILE_SHARE_DELETE;
  HANDLE file = CreateFileW(name, access, shareMode, security, disposition, flags, templateFile);
  const DWORD error = GetLastError();
  if (file != INVALID_HANDLE_VALUE && disposition == CREATE_NEW) {
    Pending().name = name;
    Pending().set = true;
  }
  SetLastError(error);
  return file;
}

BOOL MoveFileIntoPlace(const WCHAR* existing, const WCHAR* replacement, DWORD flags) {
  PendingLock hold;
  const BOOL moved = MoveFileExW(existing, replacement, flags);
  const DWORD error = GetLastError();
  if (moved) Pending().set = false;
  SetLastError(error);
  return moved;
}

BOOL DeleteSavedFile(const WCHAR* path) {
  PendingLock hold;
  const BOOL deleted = DeleteFileW(path);
  const DWORD error = GetLastError();
  Pending().set = false;
  SetLastError(error);
  return deleted;
}
