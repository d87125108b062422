# Generates the adaptor and proxy headers of the two D-Bus interfaces from the
# introspection XML kept beside this file. Include()d by a CMakeLists.txt; sets
# VELK_SV_DBUS_GENERATED_DIR and the target ${VELK_SV_DBUS_TARGET}
# (default velk_sv_dbus_generated) that the users depend on.
find_program(DBUSXX_XML2CPP dbusxx-xml2cpp REQUIRED)

if(NOT VELK_SV_DBUS_TARGET)
  set(VELK_SV_DBUS_TARGET velk_sv_dbus_generated)
endif()
set(VELK_SV_DBUS_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/dbus_generated)
set(_velk_dbus_xml_dir ${CMAKE_CURRENT_LIST_DIR})
file(MAKE_DIRECTORY ${VELK_SV_DBUS_GENERATED_DIR})

set(_velk_dbus_outputs)
foreach(_iface Supervisor Core)
  set(_xml ${_velk_dbus_xml_dir}/com.qarn.velk.${_iface}.xml)
  set(_adaptor ${VELK_SV_DBUS_GENERATED_DIR}/${_iface}Adaptor.h)
  set(_proxy ${VELK_SV_DBUS_GENERATED_DIR}/${_iface}Proxy.h)
  add_custom_command(
    OUTPUT ${_adaptor} ${_proxy}
    COMMAND ${DBUSXX_XML2CPP} ${_xml} --adaptor=${_adaptor} --proxy=${_proxy}
    DEPENDS ${_xml}
    COMMENT "Generating the D-Bus adaptor and proxy of com.qarn.velk.${_iface}"
    VERBATIM)
  list(APPEND _velk_dbus_outputs ${_adaptor} ${_proxy})
endforeach()
add_custom_target(${VELK_SV_DBUS_TARGET} DEPENDS ${_velk_dbus_outputs})
