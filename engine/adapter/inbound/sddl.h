#pragma once
// The syntax of a security descriptor in its text form ("O:BAG:SYD:PAI(A;OICI;GWGR;;;BU)"), as
// the REST controller's local socket takes it from the environment: a descriptor that does not
// parse refuses the socket before anything is created. The access rules themselves are those of
// the local socket (owner only); the text is only checked.

#include <string_view>

#include "common/error.h"

namespace tessik::inbound {

// Generic read and write for the built-in users and the local system, inherited by children.
inline constexpr std::string_view kDefaultPipeSDDL = "D:PAI(A;OICI;GWGR;;;BU)(A;OICI;GWGR;;;SY)";

// Fails with "invalid security descriptor: <text>" when the text is not a descriptor.
Status CheckSDDL(std::string_view text);

}  // namespace tessik::inbound
