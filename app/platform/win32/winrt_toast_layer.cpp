// Windows toasts on the platform's runtime, called through its ABI: a notifier opened under the
// application's user model id, toasts made from XML and named by tag and group, the
// notification centre's history for removal, and the activator class whose Activate carries a
// tap back. A program without a package is known to the platform through a Start-menu shortcut
// that carries the id and the activator's class id, so the layer keeps one in place. Windows only.
#include "platform/win32/toast_layer.h"
#include "platform/win32/toast_support.h"
#include "platform/win32/winrt_notifications.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <propidl.h>
#include <propsys.h>
#include <roapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <winstring.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace brindamel::win32 {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the platform's text is UTF-16");

using Microsoft::WRL::ComPtr;

const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

std::u16string_view view(const wchar_t* text) {
  if (!text) return {};
  return {reinterpret_cast<const char16_t*>(text), std::wcslen(text)};
}

ToastOutcome platformFailure(const char* step, HRESULT result) {
  char text[160];
  std::snprintf(text, sizeof text, "a plataforma de notificações recusou %s (0x%08lX)", step,
                static_cast<unsigned long>(result));
  return ToastOutcome::failure(text);
}

template <typename Interface, typename Source>
HRESULT queryInterface(Source* source, ComPtr<Interface>& target) {
  return source->QueryInterface(Interface::kIid, reinterpret_cast<void**>(target.ReleaseAndGetAddressOf()));
}

// A runtime string the layer owns.
class OwnedHString {
 public:
  OwnedHString() = default;
  OwnedHString(const OwnedHString&) = delete;
  OwnedHString& operator=(const OwnedHString&) = delete;
  ~OwnedHString() { WindowsDeleteString(_value); }

  HRESULT assign(std::u16string_view text) {
    WindowsDeleteString(_value);
    _value = nullptr;
    return WindowsCreateString(reinterpret_cast<const wchar_t*>(text.data()), static_cast<UINT32>(text.size()), &_value);
  }
  HSTRING get() const { return _value; }

 private:
  HSTRING _value = nullptr;
};

// A property value that frees what it holds.
struct OwnedPropVariant {
  PROPVARIANT value;
  OwnedPropVariant() { PropVariantInit(&value); }
  OwnedPropVariant(const OwnedPropVariant&) = delete;
  OwnedPropVariant& operator=(const OwnedPropVariant&) = delete;
  ~OwnedPropVariant() { PropVariantClear(&value); }

  HRESULT setText(const std::u16string& text) {
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy, text.c_str(), bytes);
    value.vt = VT_LPWSTR;
    value.pwszVal = copy;
    return S_OK;
  }
  HRESULT setClassId(const GUID& id) {
    auto* copy = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
    if (!copy) return E_OUTOFMEMORY;
    *copy = id;
    value.vt = VT_CLSID;
    value.puuid = copy;
    return S_OK;
  }
};

GUID toGuid(const Guid& guid) {
  GUID out;
  out.Data1 = guid.data1;
  out.Data2 = guid.data2;
  out.Data3 = guid.data3;
  for (int i = 0; i < 8; ++i) out.Data4[i] = guid.data4[static_cast<std::size_t>(i)];
  return out;
}

std::wstring programPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

std::wstring folderOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool sameText(const wchar_t* a, const wchar_t* b, bool ignoreCase) {
  return CompareStringOrdinal(a, -1, b, -1, ignoreCase ? TRUE : FALSE) == CSTR_EQUAL;
}

// What the platform hands to the activator, shared by the class factory and every activator
// it makes; the toolkit's side runs only through the dispatcher.
struct ActivationTarget {
  std::u16string applicationId;
  ToastTapHandler onTap;
  UiDispatcher dispatcher;
};

class Activator final : public abi::INotificationActivationCallback {
 public:
  explicit Activator(std::shared_ptr<const ActivationTarget> target) : _target(std::move(target)) {}
  Activator(const Activator&) = delete;
  Activator& operator=(const Activator&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, abi::INotificationActivationCallback::kIid)) {
      *object = static_cast<abi::INotificationActivationCallback*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++_references; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --_references;
    if (left == 0) delete this;
    return left;
  }

  // Runs on a thread of the platform's choosing: the payload crosses to the UI loop queued.
  HRESULT STDMETHODCALLTYPE Activate(LPCWSTR appUserModelId, LPCWSTR invokedArgs,
                                     const abi::NotificationUserInputData*, ULONG) override {
    try {
      std::optional<std::string> payload =
          activationPayload(_target->applicationId, view(appUserModelId), view(invokedArgs));
      if (payload) {
        _target->dispatcher([target = _target, payload = std::move(*payload)] { target->onTap(payload); });
      }
      return S_OK;
    } catch (...) {
      return E_FAIL;  // nothing may cross the COM boundary
    }
  }

 private:
  ~Activator() = default;

  std::shared_ptr<const ActivationTarget> _target;
  std::atomic<ULONG> _references{1};
};

class ActivatorFactory final : public IClassFactory {
 public:
  explicit ActivatorFactory(std::shared_ptr<const ActivationTarget> target) : _target(std::move(target)) {}
  ActivatorFactory(const ActivatorFactory&) = delete;
  ActivatorFactory& operator=(const ActivatorFactory&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++_references; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --_references;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* activator = new (std::nothrow) Activator(_target);
    if (!activator) return E_OUTOFMEMORY;
    const HRESULT result = activator->QueryInterface(iid, object);
    activator->Release();
    return result;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  ~ActivatorFactory() = default;

  std::shared_ptr<const ActivationTarget> _target;
  std::atomic<ULONG> _references{1};
};

// True when the shortcut at `path` already points at this program with the id and activator.
bool shortcutCarries(const std::wstring& path, const std::wstring& program, const std::u16string& applicationId,
                     const GUID& activator) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  ComPtr<IShellLinkW> link;
  ComPtr<IPersistFile> file;
  ComPtr<IPropertyStore> properties;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(link.GetAddressOf())))) {
    return false;
  }
  if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.GetAddressOf()))) ||
      FAILED(file->Load(path.c_str(), STGM_READ)) ||
      FAILED(link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(properties.GetAddressOf())))) {
    return false;
  }
  std::wstring target(32768, L'\0');
  if (FAILED(link->GetPath(target.data(), static_cast<int>(target.size()), nullptr, SLGP_RAWPATH)) ||
      !sameText(target.c_str(), program.c_str(), true)) {
    return false;
  }
  OwnedPropVariant id;
  OwnedPropVariant classId;
  if (FAILED(properties->GetValue(abi::kAppUserModelId, &id.value)) || id.value.vt != VT_LPWSTR ||
      !sameText(id.value.pwszVal, wide(applicationId), false)) {
    return false;
  }
  return SUCCEEDED(properties->GetValue(abi::kAppUserModelToastActivatorClsid, &classId.value)) &&
         classId.value.vt == VT_CLSID && IsEqualGUID(*classId.value.puuid, activator);
}

ToastOutcome ensureShortcut(const std::u16string& applicationName, const std::u16string& applicationId,
                            const GUID& activator) {
  PWSTR programs = nullptr;
  const HRESULT found = SHGetKnownFolderPath(FOLDERID_Programs, KF_FLAG_DEFAULT, nullptr, &programs);
  std::optional<std::u16string> path;
  if (SUCCEEDED(found)) path = shortcutPath(view(programs), applicationName);
  CoTaskMemFree(programs);
  if (FAILED(found)) return platformFailure("a pasta do menu Iniciar", found);
  if (!path) return ToastOutcome::failure("o atalho do menu Iniciar não tem nome");
  const std::wstring shortcut(reinterpret_cast<const wchar_t*>(path->c_str()));
  const std::wstring program = programPath();
  if (program.empty()) return ToastOutcome::failure("o caminho do programa não pôde ser lido");
  if (shortcutCarries(shortcut, program, applicationId, activator)) return ToastOutcome::success();

  ComPtr<IShellLinkW> link;
  ComPtr<IPropertyStore> properties;
  ComPtr<IPersistFile> file;
  HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                    reinterpret_cast<void**>(link.GetAddressOf()));
  if (FAILED(result)) return platformFailure("o atalho", result);
  const std::wstring folder = folderOf(program);
  if (FAILED(result = link->SetPath(program.c_str())) ||
      FAILED(result = link->SetWorkingDirectory(folder.c_str()))) {
    return platformFailure("o destino do atalho", result);
  }
  result = link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(properties.GetAddressOf()));
  if (FAILED(result)) return platformFailure("as propriedades do atalho", result);
  OwnedPropVariant id;
  OwnedPropVariant classId;
  if (FAILED(result = id.setText(applicationId)) || FAILED(result = classId.setClassId(activator)) ||
      FAILED(result = properties->SetValue(abi::kAppUserModelId, id.value)) ||
      FAILED(result = properties->SetValue(abi::kAppUserModelToastActivatorClsid, classId.value)) ||
      FAILED(result = properties->Commit())) {
    return platformFailure("as propriedades do atalho", result);
  }
  result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.GetAddressOf()));
  if (SUCCEEDED(result)) result = file->Save(shortcut.c_str(), TRUE);
  if (FAILED(result)) return platformFailure("a gravação do atalho", result);
  return ToastOutcome::success();
}

// Lets the platform start this program for a tap on a toast when it is not running. Best
// effort: while the program runs, the registered class object answers without it.
void registerLocalServer(const Guid& activator) {
  const std::wstring program = programPath();
  if (program.empty()) return;
  const std::u16string key = localServerKey(activator);
  const std::u16string command = localServerCommand(view(program.c_str()));
  RegSetKeyValueW(HKEY_CURRENT_USER, wide(key), nullptr, REG_SZ, wide(command),
                  static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
}

template <typename Interface>
HRESULT activationFactory(const wchar_t* className, ComPtr<Interface>& factory) {
  OwnedHString name;
  const HRESULT made = name.assign(view(className));
  if (FAILED(made)) return made;
  return RoGetActivationFactory(name.get(), Interface::kIid, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
}

class WinRtToastLayer final : public ToastLayer {
 public:
  WinRtToastLayer() = default;
  WinRtToastLayer(const WinRtToastLayer&) = delete;
  WinRtToastLayer& operator=(const WinRtToastLayer&) = delete;

  ~WinRtToastLayer() override {
    if (_classCookie != 0) CoRevokeClassObject(_classCookie);
    // The runtime's objects go before the runtime itself.
    _notifier.Reset();
    _history.Reset();
    _toastFactory.Reset();
    if (_runtimeStarted) RoUninitialize();
  }

  ToastOutcome initialize(const ToastSettings& settings, ToastTapHandler onTap, UiDispatcher dispatcher) override {
    const std::optional<std::u16string> applicationId = utf8ToUtf16(settings.applicationUserModelId);
    const std::optional<std::u16string> applicationName = utf8ToUtf16(settings.applicationName);
    const std::optional<Guid> activator = parseGuid(settings.activatorClassId);
    if (!applicationId || applicationId->empty() || !applicationName || !activator || !onTap || !dispatcher) {
      return ToastOutcome::failure("configuração de notificações inválida");
    }
    _applicationId = *applicationId;
    const GUID activatorId = toGuid(*activator);

    // The host made this thread a single-threaded apartment already; a different earlier
    // choice (RPC_E_CHANGED_MODE) still leaves the runtime usable.
    const HRESULT runtime = RoInitialize(RO_INIT_SINGLETHREADED);
    if (SUCCEEDED(runtime)) {
      _runtimeStarted = true;
    } else if (runtime != RPC_E_CHANGED_MODE) {
      return platformFailure("a inicialização", runtime);
    }
    // Windows and toasts of this process group under the same id as the shortcut.
    SetCurrentProcessExplicitAppUserModelID(wide(_applicationId));

    ToastOutcome shortcut = ensureShortcut(*applicationName, _applicationId, activatorId);
    if (!shortcut.ok) return shortcut;
    registerLocalServer(*activator);

    auto target = std::make_shared<const ActivationTarget>(
        ActivationTarget{_applicationId, std::move(onTap), std::move(dispatcher)});
    auto* factory = new (std::nothrow) ActivatorFactory(std::move(target));
    if (!factory) return ToastOutcome::failure("memória insuficiente para o ativador");
    HRESULT result = CoRegisterClassObject(activatorId, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &_classCookie);
    factory->Release();  // the registration holds its own reference
    if (FAILED(result)) {
      _classCookie = 0;
      return platformFailure("o registro do ativador", result);
    }

    ComPtr<abi::IToastNotificationManagerStatics> manager;
    ComPtr<abi::IToastNotificationManagerStatics2> managerHistory;
    OwnedHString id;
    if (FAILED(result = activationFactory(abi::kToastNotificationManagerClass, manager))) {
      return platformFailure("ToastNotificationManager", result);
    }
    if (FAILED(result = id.assign(_applicationId)) ||
        FAILED(result = manager->CreateToastNotifierWithId(id.get(), _notifier.ReleaseAndGetAddressOf()))) {
      return platformFailure("CreateToastNotifierWithId", result);
    }
    if (FAILED(result = queryInterface(manager.Get(), managerHistory)) ||
        FAILED(result = managerHistory->get_History(_history.ReleaseAndGetAddressOf()))) {
      return platformFailure("o histórico de notificações", result);
    }
    if (FAILED(result = activationFactory(abi::kToastNotificationClass, _toastFactory))) {
      return platformFailure("ToastNotification", result);
    }
    abi::NotificationSetting setting = abi::NotificationSetting::enabled;
    if (SUCCEEDED(_notifier->get_Setting(&setting)) && setting != abi::NotificationSetting::enabled) {
      return ToastOutcome::failure("as notificações do Brindamel estão desativadas no Windows");
    }
    _ready = true;
    return ToastOutcome::success();
  }

  ToastOutcome show(const std::string& tag, const std::string& xml) override {
    if (!_ready) return ToastOutcome::failure("notificações não inicializadas");
    const std::optional<std::u16string> xmlText = utf8ToUtf16(xml);
    const std::optional<std::u16string> tagText = utf8ToUtf16(tag);
    if (!xmlText || !tagText) return ToastOutcome::failure("texto da notificação inválido");

    OwnedHString documentClass;
    OwnedHString content;
    OwnedHString tagString;
    OwnedHString group;
    ComPtr<IInspectable> instance;
    ComPtr<abi::IXmlDocumentIO> loader;
    ComPtr<abi::IXmlDocument> document;
    ComPtr<abi::IToastNotification> toast;
    ComPtr<abi::IToastNotification2> naming;
    HRESULT result = documentClass.assign(view(abi::kXmlDocumentClass));
    if (SUCCEEDED(result)) result = RoActivateInstance(documentClass.get(), instance.GetAddressOf());
    if (FAILED(result)) return platformFailure("XmlDocument", result);
    if (FAILED(result = queryInterface(instance.Get(), loader)) || FAILED(result = content.assign(*xmlText)) ||
        FAILED(result = loader->LoadXml(content.get())) || FAILED(result = queryInterface(instance.Get(), document))) {
      return platformFailure("o XML da notificação", result);
    }
    if (FAILED(result = _toastFactory->CreateToastNotification(document.Get(), toast.GetAddressOf()))) {
      return platformFailure("CreateToastNotification", result);
    }
    if (FAILED(result = queryInterface(toast.Get(), naming)) || FAILED(result = tagString.assign(*tagText)) ||
        FAILED(result = group.assign(groupText())) || FAILED(result = naming->put_Tag(tagString.get())) ||
        FAILED(result = naming->put_Group(group.get()))) {
      return platformFailure("a etiqueta da notificação", result);
    }
    if (FAILED(result = _notifier->Show(toast.Get()))) return platformFailure("Show", result);
    return ToastOutcome::success();
  }

  ToastOutcome cancel(const std::string& tag) override {
    if (!_ready) return ToastOutcome::failure("notificações não inicializadas");
    const std::optional<std::u16string> tagText = utf8ToUtf16(tag);
    if (!tagText) return ToastOutcome::failure("etiqueta da notificação inválida");
    OwnedHString tagString;
    OwnedHString group;
    OwnedHString id;
    HRESULT result = tagString.assign(*tagText);
    if (SUCCEEDED(result)) result = group.assign(groupText());
    if (SUCCEEDED(result)) result = id.assign(_applicationId);
    if (SUCCEEDED(result)) result = _history->RemoveGroupedTagWithId(tagString.get(), group.get(), id.get());
    // A toast that is no longer there is what the caller wanted.
    if (FAILED(result) && result != HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) return platformFailure("Remove", result);
    return ToastOutcome::success();
  }

 private:
  static std::u16string groupText() { return std::u16string(kToastGroup.begin(), kToastGroup.end()); }

  std::u16string _applicationId;
  bool _runtimeStarted = false;
  bool _ready = false;
  DWORD _classCookie = 0;
  ComPtr<abi::IToastNotifier> _notifier;
  ComPtr<abi::IToastNotificationHistory> _history;
  ComPtr<abi::IToastNotificationFactory> _toastFactory;
};

}  // namespace

std::unique_ptr<ToastLayer> makeWinRtToastLayer() { return std::make_unique<WinRtToastLayer>(); }

}  // namespace brindamel::win32
