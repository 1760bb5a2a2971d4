// Small pieces shared by the GStreamer stack: owning pointers, promises awaited on the UI
// thread, and posting work from streaming threads to the UI thread.
#pragma once

#include <gst/gst.h>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace brindamel::webrtc::gst {

// Owners of what GLib and GStreamer hand over, each given back with its own function when the
// owner goes, on every path out, a thrown error's too. Hold every such value in one of these.
template <auto Release>
struct Releaser {
  template <typename T>
  void operator()(T* value) const {
    if (value) Release(value);
  }
};
using TextPtr = std::unique_ptr<gchar, Releaser<g_free>>;
using ErrorPtr = std::unique_ptr<GError, Releaser<g_error_free>>;
template <typename T>
using GObjectPtr = std::unique_ptr<T, Releaser<g_object_unref>>;
using IteratorPtr = std::unique_ptr<GstIterator, Releaser<gst_iterator_free>>;
// GStreamer's own unref functions of caps, samples and promises are inline, one per source file:
// these go through the one they all call.
struct MiniObjectUnref {
  template <typename T>
  void operator()(T* value) const {
    if (value) gst_mini_object_unref(GST_MINI_OBJECT_CAST(value));
  }
};
using CapsPtr = std::unique_ptr<GstCaps, MiniObjectUnref>;
using SamplePtr = std::unique_ptr<GstSample, MiniObjectUnref>;
using PromisePtr = std::unique_ptr<GstPromise, MiniObjectUnref>;

// Caps from their text form; throws WebRtcError when the text is not caps.
CapsPtr capsFrom(const char* text);

struct StructureFree {
  void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using StructurePtr = std::shared_ptr<GstStructure>;

// Takes over one reference to a GStreamer object and gives it back with the last copy. For what
// a function handed to another thread or to the event loop holds: such a function may be dropped
// without ever running (its receiver gone, the loop over), and its reference must go with it.
template <typename T>
std::shared_ptr<T> adoptRef(T* object) {
  return std::shared_ptr<T>(object, [](T* o) {
    if (o) gst_object_unref(o);
  });
}

// Emits a promise-taking action (create-offer, set-local-description, get-stats, ...) and waits
// on the UI thread for its reply. Throws WebRtcError when the promise is interrupted or its
// reply carries an "error".
QCoro::Task<StructurePtr> awaitPromise(std::function<void(GstPromise*)> start);

// Hands functions from any thread to a QObject's thread. Once detached (the object is going
// away) nothing more is posted; what was posted and not yet run is dropped with the object.
class UiPoster {
 public:
  explicit UiPoster(QObject* target) : _target(target) {}
  void post(std::function<void()> fn);
  void detach();

 private:
  std::mutex _mutex;
  QObject* _target;
};

// Makes an element or throws WebRtcError naming the missing plug-in.
GstElement* makeElement(const char* factory, const char* name = nullptr);

// Brings the elements to NULL and removes them from their bin.
void removeElements(GstBin* bin, std::initializer_list<GstElement*> elements);

QString lastErrorText(GError* error);

}  // namespace brindamel::webrtc::gst
