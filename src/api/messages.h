/* SPDX-License-Identifier: MIT */
// The one-line messages of failed calls: "what 'name': reason", in UTF-8,
// within a fixed buffer. Reporting never allocates, since memory may be what
// ran out.
#pragma once

#include <cstddef>

#include "engine/convert.h"
#include "io/narrow_path.h"

namespace bmpbinary {

inline constexpr std::size_t kMessageSize = 512;

// Writes "what 'name': reason" into message (kMessageSize bytes). A name
// that would not fit is shortened in the middle with an ellipsis; bytes that
// are not UTF-8 show as \xNN. A null name leaves out " 'name'".
void ComposeMessage(char* message, const char* what, const NativeChar* name, const char* reason);

// The reason for an errno value.
const char* ReasonOfErrno(int error);

// Which file a failed step concerns, and how the message words it.
struct MessageNames {
    const NativeChar* input;  // null for memory and streams
    const NativeChar* output; // null for memory and streams
    const char* inputKind;    // "input file", "input buffer", "input stream"
    const char* outputKind;
};

// The message for a failed conversion; prepareName names what the door's
// own preparing step concerns (the output, or its folder).
void DescribeConvertFailure(char* message, const ConvertOutcome& outcome, const MessageNames& names,
                            const NativeChar* prepareName);

} // namespace bmpbinary
