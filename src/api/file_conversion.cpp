// SPDX-License-Identifier: MIT
#include "api/file_conversion.h"

#include <cerrno>
#include <new>

#include "bmpbinary.h"
#include "io/input_file.h"
#include "io/output_file.h"
#if !defined(_WIN32)
#include "io/posix_calls.h"
#endif

namespace bmpbinary {

namespace {

struct FileDoor {
    const FileRequest* request;
    InputFile input;
    OutputFile output;
    OutputError outputError;
    bool outputOpen = false;
};

std::ptrdiff_t ReadFromFile(void* user, void* buffer, std::size_t capacity, int* error) {
    return ReadInputFile(&static_cast<FileDoor*>(user)->input, buffer, capacity, error);
}

std::ptrdiff_t ReadFromFileAt(void* user, void* buffer, std::size_t capacity, std::uint64_t offset,
                              int* error) {
    return ReadInputFileAt(&static_cast<FileDoor*>(user)->input, buffer, capacity, offset, error);
}

// A regular file, which the door opened itself, can be read again at any
// offset; a pipe or a device cannot. On POSIX, pread reads at an offset
// from several threads at once; on Windows a read at an offset moves the
// file pointer and puts it back, so one thread alone reads there.
ByteSource FileSource(FileDoor* door, const ConvertSettings& settings) {
    ByteSource source{ReadFromFile, door};
    if (settings.inputSize != UINT64_MAX) {
        source.readAt = ReadFromFileAt;
#if !defined(_WIN32)
        source.readAtFromThreads = true;
#endif
    }
    return source;
}

bool WriteToFile(void* user, const void* data, std::size_t size, int* error) {
    return WriteOutputFile(&static_cast<FileDoor*>(user)->output, data, size, error);
}

std::int32_t OpenOutputOnAccept(void* user, const BMPLayout&, int* systemError) {
    auto* door = static_cast<FileDoor*>(user);
    const FileRequest& request = *door->request;
    if (request.announce != nullptr) {
        request.announce(request.announceUser);
    }
    // Naming the temporary file may allocate; running out of memory there
    // is reported as BMPBINARY_ERROR_OUT_OF_MEMORY, with ENOMEM.
    try {
        if (!OpenOutputFile(request.output, request.outputFlags, &door->output,
                            &door->outputError)) {
            *systemError = door->outputError.error;
            return door->outputError.result;
        }
    } catch (const std::bad_alloc&) {
        *systemError = ENOMEM;
        return BMPBINARY_ERROR_OUT_OF_MEMORY;
    }
    door->outputOpen = true;
    return BMPBINARY_OK;
}

MessageNames FileNames(const FileRequest& request) {
    return MessageNames{request.input, request.output, "input file", "output file"};
}

bool OpenInput(const FileRequest& request, FileDoor* door, FileResult* result) {
    int error = 0;
    if (OpenInputFile(request.input, &door->input, &error)) {
        return true;
    }
    result->outcome.result = BMPBINARY_ERROR_OPEN_INPUT;
    result->outcome.systemError = error;
    ComposeMessage(result->message, "cannot open input file", request.input, ReasonOfErrno(error));
    return false;
}

// The failure's message names the output's folder when making the temporary
// file there failed.
const NativeChar* PreparedName(const FileDoor& door) {
    return door.outputError.path.empty() ? door.request->output : door.outputError.path.c_str();
}

// Opens the request's input and takes its settings, with the input's size
// for the bound on filling; false with the failure in *result.
bool StartFileDoor(const FileRequest& request, FileDoor* door, ConvertSettings* settings,
                   FileResult* result) {
    result->message[0] = '\0';
    door->request = &request;
    if (!OpenInput(request, door, result)) {
        return false;
    }
    *settings = request.settings;
    settings->inputSize = InputFileSize(&door->input);
    return true;
}

} // namespace

void ConvertFile(const FileRequest& request, FileResult* result) {
#if !defined(_WIN32)
    const CallCancelScope cancelScope(request.settings.cancel);
#endif
    FileDoor door;
    ConvertSettings settings;
    if (!StartFileDoor(request, &door, &settings, result)) {
        return;
    }
    settings.prepare = OpenOutputOnAccept;
    settings.prepareUser = &door;
    const ByteSource source = FileSource(&door, settings);
    const ByteSink sink{WriteToFile, &door};
    result->outcome = ConvertBMP(source, sink, settings);
    // Closed before the output replaces it, which a same-path conversion
    // needs on Windows.
    CloseInputFile(&door.input);
    if (result->outcome.result != BMPBINARY_OK) {
        DescribeConvertFailure(result->message, result->outcome, FileNames(request),
                               PreparedName(door));
        return;
    }
    if (!CommitOutputFile(&door.output, &door.outputError)) {
        // A failed close is reported as BMPBINARY_ERROR_WRITE_OUTPUT, as a
        // failed write is; a failed move into place as
        // BMPBINARY_ERROR_CREATE_OUTPUT or BMPBINARY_ERROR_OUTPUT_EXISTS, as
        // a failed creation is.
        result->outcome.result = door.outputError.result;
        result->outcome.systemError = door.outputError.error;
        result->outcome.step = door.outputError.result == BMPBINARY_ERROR_WRITE_OUTPUT
                                   ? FailedStep::kWrite
                                   : FailedStep::kPrepare;
        MessageNames names = FileNames(request);
        names.output = PreparedName(door);
        DescribeConvertFailure(result->message, result->outcome, names, PreparedName(door));
    }
}

void CountGrayFile(const FileRequest& request, std::uint64_t histogram[256], FileResult* result) {
#if !defined(_WIN32)
    const CallCancelScope cancelScope(request.settings.cancel);
#endif
    FileDoor door;
    ConvertSettings settings;
    if (!StartFileDoor(request, &door, &settings, result)) {
        return;
    }
    const ByteSource source{ReadFromFile, &door};
    result->outcome = CountGrayBMP(source, settings, histogram);
    if (result->outcome.result != BMPBINARY_OK) {
        DescribeConvertFailure(result->message, result->outcome, FileNames(request), nullptr);
    }
}

} // namespace bmpbinary
