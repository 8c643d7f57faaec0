// Node-API as the ArkTS module uses it. The functions come from the process that loads the
// library (Node, or the ArkTS runtime on the device); a native application loads the library
// without them, so every one is a weak reference that stays null there.
#pragma once

#define NAPI_VERSION 8
#include <node_api.h>

#pragma weak napi_module_register
#pragma weak napi_define_properties
#pragma weak napi_get_cb_info
#pragma weak napi_create_reference
#pragma weak napi_get_reference_value
#pragma weak napi_create_object
#pragma weak napi_create_promise
#pragma weak napi_resolve_deferred
#pragma weak napi_reject_deferred
#pragma weak napi_get_undefined
#pragma weak napi_get_named_property
#pragma weak napi_set_named_property
#pragma weak napi_typeof
#pragma weak napi_get_value_string_utf8
#pragma weak napi_get_value_string_utf16
#pragma weak napi_coerce_to_object
#pragma weak napi_coerce_to_string
#pragma weak napi_get_value_bool
#pragma weak napi_get_value_int32
#pragma weak napi_create_string_utf8
#pragma weak napi_create_int32
#pragma weak napi_create_int64
#pragma weak napi_create_threadsafe_function
#pragma weak napi_acquire_threadsafe_function
#pragma weak napi_call_threadsafe_function
#pragma weak napi_release_threadsafe_function
#pragma weak napi_unref_threadsafe_function
#pragma weak napi_ref_threadsafe_function
#pragma weak napi_get_value_double
#pragma weak napi_call_function
#pragma weak napi_is_exception_pending
#pragma weak napi_get_and_clear_last_exception
#pragma weak napi_add_env_cleanup_hook
#pragma weak napi_set_instance_data
#pragma weak napi_get_instance_data
#pragma weak napi_throw_error
#pragma weak napi_create_error
#pragma weak napi_create_type_error
#pragma weak napi_create_range_error
#pragma weak napi_fatal_exception

// True when the loading process provides Node-API.
inline bool NodeApiPresent()
{
    return &napi_module_register != nullptr;
}

// Drops an exception left pending by a Node-API call (a throwing getter), so that it neither
// reaches the caller as a throw nor fails the calls that follow.
inline void ClearPendingException(napi_env env)
{
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_value ignored;
        napi_get_and_clear_last_exception(env, &ignored);
    }
}
