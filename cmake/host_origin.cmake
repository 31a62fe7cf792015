# The asset and update hosts are compiled in and joined with "/" and a path,
# so each must be a bare origin: scheme "://" host [":" port], nothing after.
# Plain http is for builds that talk to a host on this machine only.

# Sets `out` to why `value` is not such an origin, or to "" when it is.
function(quillmarch_host_origin_problem value out)
  set(problem "")
  if(value MATCHES "^([a-zA-Z][a-zA-Z0-9+.-]*)://(.*)$")
    set(scheme "${CMAKE_MATCH_1}")
    set(rest "${CMAKE_MATCH_2}")
  else()
    set(problem "it does not start with a scheme and \"://\"")
  endif()
  if(NOT problem AND NOT scheme MATCHES "^https?$")
    set(problem "its scheme is \"${scheme}\", not https")
  endif()
  if(NOT problem)
    # Host: a bracketed IPv6 address, or dot-separated labels of letters,
    # digits and inner hyphens (which covers IPv4 addresses).
    set(label "[a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?")
    if(rest MATCHES "^(\\[[0-9a-fA-F:.]+\\]|${label}(\\.${label})*)(:([0-9]+))?$")
      set(host "${CMAKE_MATCH_1}")
      set(port "${CMAKE_MATCH_6}")
      string(LENGTH "${port}" port_digits)
      if(NOT port STREQUAL "" AND (port MATCHES "^0" OR port_digits GREATER 5 OR port GREATER 65535))
        set(problem "its port ${port} is not a number from 1 to 65535")
      endif()
    elseif(rest MATCHES "/$")
      set(problem "it ends with a slash")
    elseif(rest MATCHES "[/?#]")
      set(problem "it has a path, a query or a fragment after the host")
    else()
      set(problem "\"${rest}\" is not a host name with an optional port")
    endif()
  endif()
  if(NOT problem AND scheme STREQUAL "http"
     AND NOT host MATCHES "^(localhost|127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\])$")
    set(problem "plain http is allowed only for a host on this machine (localhost, 127.x.x.x, [::1])")
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# Stops the configuration unless the variable named `var` holds an origin.
function(quillmarch_require_host_origin var)
  quillmarch_host_origin_problem("${${var}}" problem)
  if(problem)
    message(FATAL_ERROR
      "${var} must be an origin such as https://assets.example.com or https://host:8443 "
      "(https, \"://\", a host and an optional port, no path and no trailing slash); "
      "got \"${${var}}\": ${problem}")
  endif()
endfunction()
