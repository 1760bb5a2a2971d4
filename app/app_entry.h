/* The module's entry routine, the one symbol the host program looks up in the module `app`.
   Plain C so that host and module need agree on nothing but this struct. */
#ifndef BRINDAMEL_APP_ENTRY_H
#define BRINDAMEL_APP_ENTRY_H

#ifdef __cplusplus
extern "C" {
#endif

/* What the host has made before it calls the module. The host owns all of it and keeps it alive
   until its event loop has ended. */
typedef struct BrindamelAppContext {
  void* engine;                 /* QQmlEngine* */
  void* window;                 /* QQuickWindow*, shown, cleared to the window colour */
  int argumentCount;            /* the program's arguments after its name, UTF-8 */
  const char* const* arguments;
  void* plugins;                /* brindamel::PlatformPlugins*, the host's plug-ins */
} BrindamelAppContext;

#define BRINDAMEL_APP_ENTRY_NAME "brindamel_app_main"

/* Starts the application in the window and returns at once; the host then runs its event loop.
   Returns 0, or 1 when the context is unusable. The arguments are not read. */
typedef int (*BrindamelAppEntry)(const BrindamelAppContext* context);

#if defined(_WIN32)
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
int brindamel_app_main(const BrindamelAppContext* context);

#ifdef __cplusplus
}
#endif

#endif
