#pragma once
// The connection list's metadata object written straight into a text: connection lists write
// it for every connection on every tick, where building a JSON document first costs more than
// the rest of the list.

#include <string>

#include "constant/metadata.h"

namespace tessik::constant {

// Appends the object of to_json(Metadata) as utils::DumpJSON writes it (HTML-safe).
void AppendJSON(std::string& out, const Metadata& m);

}  // namespace tessik::constant
