# brindamel_app_layer(<layer> [DEPENDS lower layers...] [LIBS other libraries...])
# Defines the STATIC target app_<layer> from every .cpp/.h under app/<layer>/. Its sources
# include each other as "<layer>/file.h" from the app root. The layers one may include are only
# those it depends on: a check at configure time refuses an #include of any other layer.
function(brindamel_app_layer layer)
  cmake_parse_arguments(L "" "" "DEPENDS;LIBS" ${ARGN})
  set(dir "${BRINDAMEL_APP_ROOT}/${layer}")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
  # A subfolder that is a layer of its own (calls/widgets) is left out.
  foreach(other ${BRINDAMEL_APP_LAYERS})
    if(other MATCHES "^${layer}_([a-z]+)$")
      list(FILTER srcs EXCLUDE REGEX "^${dir}/${CMAKE_MATCH_1}/")
    endif()
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_library(app_${layer} STATIC ${srcs})
  target_include_directories(app_${layer} PUBLIC "${BRINDAMEL_APP_ROOT}")
  target_link_libraries(app_${layer} PUBLIC ${L_LIBS})
  foreach(dep ${L_DEPENDS})
    if(TARGET app_${dep})
      target_link_libraries(app_${layer} PUBLIC app_${dep})
    endif()
  endforeach()

  # Layer check: every "#include "<other layer>/..." must name the layer itself or a dependency.
  set(allowed ${layer} ${L_DEPENDS})
  foreach(dep ${L_DEPENDS})
    get_property(trans GLOBAL PROPERTY BRINDAMEL_LAYER_DEPS_${dep})
    list(APPEND allowed ${trans})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY BRINDAMEL_LAYER_DEPS_${layer} ${allowed})
  foreach(src ${srcs})
    file(STRINGS "${src}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z_]+)/.*" "\\1" target_layer "${line}")
      if(target_layer IN_LIST BRINDAMEL_APP_LAYERS AND NOT target_layer IN_LIST allowed)
        message(FATAL_ERROR "${src}: layer '${layer}' may not include '${target_layer}' (${line})")
      endif()
    endforeach()
  endforeach()
endfunction()

# brindamel_layer_folder(<layer> <out var>): the folder of a layer under app/. A layer named
# <a>_<b> whose folder <a>/<b> exists lives there (calls_widgets is app/calls/widgets).
function(brindamel_layer_folder layer out)
  set(dir "${BRINDAMEL_APP_ROOT}/${layer}")
  if(NOT EXISTS "${dir}" AND layer MATCHES "^([a-z]+)_([a-z]+)$")
    set(dir "${BRINDAMEL_APP_ROOT}/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

# Refuses an #include of a layer that `layer` does not depend on (see brindamel_app_layer).
function(_brindamel_check_includes layer allowed)
  foreach(src ${ARGN})
    if(NOT src MATCHES "\\.(cpp|h)$")
      continue()
    endif()
    file(STRINGS "${src}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z_]+)/([a-z_]+/)?.*" "\\1" target_layer "${line}")
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z_]+)/([a-z_]+)/.*" "\\1_\\2" sub_layer "${line}")
      if(sub_layer IN_LIST BRINDAMEL_APP_LAYERS)
        set(target_layer ${sub_layer})
      endif()
      if(target_layer IN_LIST BRINDAMEL_APP_LAYERS AND NOT target_layer IN_LIST allowed)
        message(FATAL_ERROR "${src}: layer '${layer}' may not include '${target_layer}' (${line})")
      endif()
    endforeach()
  endforeach()
endfunction()

# brindamel_qml_layer(<layer> URI <uri> [FOLDER <subfolder>] [DEPENDS layers...] [LIBS libs...])
# A UI layer: one STATIC qt_add_qml_module from every .cpp/.h/.qml of its folder (or of the
# subfolder FOLDER of it, for the screens: one module per folder). QML files whose first
# statement is "pragma Singleton" are registered as singletons. The target and its plug-in are
# listed in the global property BRINDAMEL_QML_TARGETS, which the module `app` links whole.
function(brindamel_qml_layer layer)
  cmake_parse_arguments(L "" "URI;FOLDER" "DEPENDS;LIBS" ${ARGN})
  brindamel_layer_folder(${layer} dir)
  set(target app_${layer})
  if(L_FOLDER)
    set(dir "${dir}/${L_FOLDER}")
    string(TOLOWER "${L_FOLDER}" lower)
    set(target app_${layer}_${lower})
  endif()
  file(GLOB_RECURSE cpp CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
  file(GLOB_RECURSE qml CONFIGURE_DEPENDS RELATIVE "${dir}" "${dir}/*.qml")
  if(NOT cpp AND NOT qml)
    return()
  endif()
  # The module's files sit at its root whatever folder defines it.
  set(qml_files "")
  foreach(f ${qml})
    file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}" "${dir}/${f}")
    set_source_files_properties("${rel}" PROPERTIES QT_RESOURCE_ALIAS "${f}")
    file(STRINGS "${dir}/${f}" singleton REGEX "^pragma Singleton")
    if(singleton)
      set_source_files_properties("${rel}" PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
    endif()
    list(APPEND qml_files "${rel}")
  endforeach()
  string(REPLACE "." "/" uri_path "${L_URI}")
  qt_add_library(${target} STATIC)
  # The sources name the QML files relative to the module's folder.
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  qt_add_qml_module(${target}
    URI ${L_URI}
    VERSION 1.0
    RESOURCE_PREFIX /qt/qml
    OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/qml/${uri_path}"
    SOURCES ${cpp}
    QML_FILES ${qml_files}
    NO_PLUGIN_OPTIONAL)
  target_include_directories(${target} PUBLIC "${BRINDAMEL_APP_ROOT}")
  # The generated type registrations name each header by its file name alone.
  target_include_directories(${target} PRIVATE "${dir}")
  target_link_libraries(${target} PUBLIC Qt6::Qml Qt6::Quick ${L_LIBS})
  foreach(dep ${L_DEPENDS})
    if(TARGET app_${dep})
      target_link_libraries(${target} PUBLIC app_${dep})
    endif()
  endforeach()

  set(allowed ${layer} ${L_DEPENDS})
  foreach(dep ${L_DEPENDS})
    get_property(trans GLOBAL PROPERTY BRINDAMEL_LAYER_DEPS_${dep})
    list(APPEND allowed ${trans})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY BRINDAMEL_LAYER_DEPS_${layer} ${allowed})
  _brindamel_check_includes(${layer} "${allowed}" ${cpp})
  set_property(GLOBAL APPEND PROPERTY BRINDAMEL_QML_TARGETS ${target} ${target}plugin)
endfunction()
