#include "ui/folder_complete.h"

#include <objbase.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace scriptfix::ui {
namespace {

// The strings the autocomplete offers. It calls Expand with the text up to its last delimiter
// whenever that part changes, then enumerates; the listing is made on the first Next after
// that. A lock, in case the system enumerates on a thread of its own.
class TFolderSource final : public IEnumString, public IACList {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumString)) {
      *out = static_cast<IEnumString*>(this);
    } else if (IsEqualIID(riid, IID_IACList)) {
      *out = static_cast<IACList*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE Next(ULONG count, LPOLESTR* out, ULONG* fetched) override {
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!listed_) {
      items_ = Subfolders(folder_);
      listed_ = true;
    }
    ULONG n = 0;
    for (; n < count && next_ < items_.size(); ++n, ++next_) {
      const std::wstring& item = items_[next_];
      const std::size_t bytes = (item.size() + 1) * sizeof(wchar_t);
      out[n] = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
      if (!out[n]) {
        for (ULONG i = 0; i < n; ++i) CoTaskMemFree(out[i]);
        if (fetched) *fetched = 0;
        return E_OUTOFMEMORY;
      }
      std::memcpy(out[n], item.c_str(), bytes);
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ += count;
    return next_ <= items_.size() ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = 0;
    listed_ = false;  // folders may have come or gone
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumString** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE Expand(LPCWSTR folder) override {
    std::lock_guard<std::mutex> lock(mutex_);
    folder_ = folder ? folder : L"";
    next_ = 0;
    listed_ = false;
    return S_OK;
  }

 private:
  ~TFolderSource() = default;
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  std::wstring folder_;
  std::vector<std::wstring> items_;
  std::size_t next_ = 0;
  bool listed_ = false;
};

}  // namespace

std::vector<std::wstring> Subfolders(const std::wstring& folder) {
  std::vector<std::wstring> found;
  if (folder.empty() || (folder.back() != L'\\' && folder.back() != L'/')) return found;
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileExW((folder + L"*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchLimitToDirectories, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    const std::wstring name = data.cFileName;
    // The search limit is only a hint to the file system; files still come.
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name == L"." || name == L"..") {
      continue;
    }
    found.push_back(folder + name);
  } while (FindNextFileW(search, &data));
  FindClose(search);
  return found;
}

bool AutoCompleteFolders(HWND edit) {
  IAutoComplete2* complete = nullptr;
  if (FAILED(CoCreateInstance(CLSID_AutoComplete, nullptr, CLSCTX_INPROC_SERVER, IID_IAutoComplete2,
                              reinterpret_cast<void**>(&complete)))) {
    return false;
  }
  auto* source = new TFolderSource;
  // Suggestions only: appending the rest of a match as the user types would change the text
  // (and the path) without the user taking it.
  const HRESULT hr = complete->Init(edit, static_cast<IEnumString*>(source), nullptr, nullptr);
  if (SUCCEEDED(hr)) complete->SetOptions(ACO_AUTOSUGGEST);
  // The autocomplete keeps what it needs for as long as the edit lives.
  source->Release();
  complete->Release();
  return SUCCEEDED(hr);
}

}  // namespace scriptfix::ui
