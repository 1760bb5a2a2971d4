// The parts of the platform's notification and XML interfaces that the toast layer calls,
// declared here because the cross toolchain's headers lack them. Written from the published
// Windows Runtime reference (Windows.UI.Notifications, Windows.Data.Xml.Dom) and the desktop
// notification activation reference: each interface's IID as documented, and its methods in
// the documented order after IInspectable's (or IUnknown's), which is the order of the vtable.
// A method the layer never calls keeps its slot with an opaque pointer type. Windows only.
#pragma once

#include <windows.h>
#include <inspectable.h>
#include <hstring.h>
#include <propkeydef.h>

namespace brindamel::win32::abi {

// Windows.Data.Xml.Dom.IXmlDocument: only handed on, never called.
struct IXmlDocument : IInspectable {
  static constexpr GUID kIid{0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
};

// Windows.Data.Xml.Dom.IXmlDocumentIO, implemented by the runtime class XmlDocument.
struct IXmlDocumentIO : IInspectable {
  static constexpr GUID kIid{0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable* loadSettings) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable* file, IInspectable** operation) = 0;
};

// Windows.UI.Notifications.NotificationSetting.
enum class NotificationSetting : INT32 {
  enabled = 0,
  disabledForApplication = 1,
  disabledForUser = 2,
  disabledByGroupPolicy = 3,
  disabledByManifest = 4,
};

// Windows.UI.Notifications.IToastNotification; the layer calls none of its members, which are
// the content, the expiration time and the Dismissed, Activated and Failed events.
struct IToastNotification : IInspectable {
  static constexpr GUID kIid{0x997e2675, 0x059e, 0x4e60, {0x8b, 0x06, 0x17, 0x60, 0x91, 0x7c, 0x8b, 0x80}};
};

// Windows.UI.Notifications.IToastNotification2: tag and group, which name a toast later.
struct IToastNotification2 : IInspectable {
  static constexpr GUID kIid{0x9dfb9fd1, 0x143a, 0x490e, {0x90, 0xbf, 0xb9, 0xfb, 0xa7, 0x13, 0x2d, 0xe7}};
  virtual HRESULT STDMETHODCALLTYPE put_Tag(HSTRING value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Tag(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Group(HSTRING value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Group(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_SuppressPopup(boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SuppressPopup(boolean* value) = 0;
};

// Windows.UI.Notifications.IToastNotificationFactory, the activation factory of the runtime
// class ToastNotification.
struct IToastNotificationFactory : IInspectable {
  static constexpr GUID kIid{0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IXmlDocument* content, IToastNotification** value) = 0;
};

// Windows.UI.Notifications.IToastNotifier.
struct IToastNotifier : IInspectable {
  static constexpr GUID kIid{0x75927b93, 0x03f3, 0x41ec, {0x91, 0xd3, 0x6e, 0x5b, 0xac, 0x1b, 0x38, 0xe7}};
  virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hide(IToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Setting(NotificationSetting* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable* scheduledToast) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable* scheduledToast) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable** value) = 0;
};

// Windows.UI.Notifications.IToastNotificationHistory: the toasts the notification centre keeps.
// A program without a package names its application id in every call (the *WithId forms).
struct IToastNotificationHistory : IInspectable {
  static constexpr GUID kIid{0x5caddc63, 0x01d3, 0x4c97, {0x98, 0x6f, 0x05, 0x33, 0x48, 0x3f, 0xee, 0x14}};
  virtual HRESULT STDMETHODCALLTYPE RemoveGroup(HSTRING group) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveGroupWithId(HSTRING group, HSTRING applicationId) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveGroupedTagWithId(HSTRING tag, HSTRING group, HSTRING applicationId) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveGroupedTag(HSTRING tag, HSTRING group) = 0;
  virtual HRESULT STDMETHODCALLTYPE Remove(HSTRING tag) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clear() = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearWithId(HSTRING applicationId) = 0;
};

// Windows.UI.Notifications.IToastNotificationManagerStatics, the statics of the runtime class
// ToastNotificationManager.
struct IToastNotificationManagerStatics : IInspectable {
  static constexpr GUID kIid{0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING applicationId, IToastNotifier** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(INT32 type, IXmlDocument** result) = 0;
};

// Windows.UI.Notifications.IToastNotificationManagerStatics2.
struct IToastNotificationManagerStatics2 : IInspectable {
  static constexpr GUID kIid{0x7ab93c52, 0x0e48, 0x4750, {0xba, 0x9d, 0x1a, 0x41, 0x13, 0x98, 0x18, 0x47}};
  virtual HRESULT STDMETHODCALLTYPE get_History(IToastNotificationHistory** value) = 0;
};

// NOTIFICATION_USER_INPUT_DATA: one input of an interactive toast (ours have none).
struct NotificationUserInputData {
  LPCWSTR key;
  LPCWSTR value;
};

// INotificationActivationCallback: what the activator class of a desktop program implements;
// the platform calls Activate when the user taps one of its toasts.
struct INotificationActivationCallback : IUnknown {
  static constexpr GUID kIid{0x53e31837, 0x6600, 0x4a81, {0x93, 0x95, 0x75, 0xcf, 0xfe, 0x74, 0x6f, 0x94}};
  virtual HRESULT STDMETHODCALLTYPE Activate(LPCWSTR appUserModelId, LPCWSTR invokedArgs,
                                             const NotificationUserInputData* data, ULONG count) = 0;
};

// Shell properties of a shortcut: System.AppUserModel.ID and
// System.AppUserModel.ToastActivatorCLSID.
inline constexpr PROPERTYKEY kAppUserModelId{
    {0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 5};
inline constexpr PROPERTYKEY kAppUserModelToastActivatorClsid{
    {0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 26};

inline constexpr wchar_t kXmlDocumentClass[] = L"Windows.Data.Xml.Dom.XmlDocument";
inline constexpr wchar_t kToastNotificationClass[] = L"Windows.UI.Notifications.ToastNotification";
inline constexpr wchar_t kToastNotificationManagerClass[] = L"Windows.UI.Notifications.ToastNotificationManager";

}  // namespace brindamel::win32::abi
