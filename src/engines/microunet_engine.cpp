/*
 * Reads module grids from grey crops of square or rectangular symbols, with one decoder record for
 * each shape. A model is loaded from bytes or from a file; its first four bytes decide whether it
 * runs in the in-house SNET engine or in an ONNX Runtime session, and its shapes are checked
 * against a fixed profile before the record is accepted. infer() picks the record by class name,
 * fills its input buffer, runs whichever backend it holds and cuts the flat output into rows. The
 * records' buffers are reused, so inference on one engine is serialised by a mutex; parallel work
 * needs a clone().
 */
#include "engines/microunet_engine.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/cancel.h"
#include "core/sha256.h"
#include "engines/known_models.h"
#include "engines/ort_frame.h"
#include "engines/snet_engine.h"

namespace tarvel::decoder {

// In both profiles one grid cell spans 8 input pixels per direction: 112 / 14 for the square, 64 /
// 8 and 256 / 32 for the rectangle.
const DecoderProfile kSquareDecoderProfile{"square", 112, 112, 14, 14};
const DecoderProfile kRectDecoderProfile{"rect", 64, 256, 8, 32};

namespace {

// Four bytes with no terminating zero, so sizeof is the length to compare.
constexpr char kSnetMagic[4] = {'S', 'N', 'E', 'T'};
constexpr float kByteScale = 1.0f / 255.0f;  // nearest float to 1/255; the product is rounded once
const char* const kSquareClass = "dm_square";
const char* const kRectClass = "dm_rect";
const char* const kPresenceOutput = "presence";

bool isSnet(const std::uint8_t* data, std::size_t size) {
    // The size test comes first so that memcmp never reads past a shorter buffer.
    return size > 3 && std::memcmp(data, kSnetMagic, sizeof kSnetMagic) == 0;
}

// Moves model bytes into a SecureBytes and clears the source. The zeroing has to come before
// clear(), because clearing a vector does not erase its memory and leaves size() at 0.
SecureBytes toSecure(std::vector<std::uint8_t>& bytes) {
    SecureBytes secure(bytes.begin(), bytes.end());
    secureZero(bytes.data(), bytes.size());
    bytes.clear();
    bytes.shrink_to_fit();
    return secure;
}

// Same order as in toSecure(): zero while size() still covers the data, then release it.
void wipe(SecureBytes& bytes) {
    secureZero(bytes.data(), bytes.size());
    bytes.clear();
    bytes.shrink_to_fit();
}

// Product of extents, or -1 when a list is empty, holds a negative extent or overflows.
std::int64_t extentProduct(const std::vector<std::int64_t>& dims) {
    if (dims.empty()) return -1;
    std::int64_t p = 1;
    for (const auto d : dims) {
        // A zero extent is allowed and makes the product 0; only negative values and overflow give
        // -1. The list {1, 1, 112, 112} gives 12544.
        if (d < 0 || __builtin_mul_overflow(p, d, &p)) return -1;
    }
    return p;
}

// Builds a record with buffers and shapes sized from the profile but no backend yet: 112 x 112 =
// 12544 input and 14 x 14 = 196 output floats for the square. infer() depends on these sizes, so
// they must not change afterwards. The presence shape is a default that checkModelShapes()
// replaces with the model's own.
DecoderSession prepareRecord(const DecoderProfile& profile) {
    DecoderSession record;
    record.name = profile.name;
    record.inputHeight = profile.inputHeight;
    record.inputWidth = profile.inputWidth;
    record.outputRows = profile.outputRows;
    record.outputCols = profile.outputCols;
    record.inputBuffer.assign(static_cast<std::size_t>(profile.inputHeight) * profile.inputWidth, 0.0f);
    record.outputBuffer.assign(static_cast<std::size_t>(profile.outputRows) * profile.outputCols, 0.0f);
    record.inputShape = {1, 1, profile.inputHeight, profile.inputWidth};
    record.outputShape = {1, profile.outputRows, profile.outputCols};
    record.presenceBuffer = {0.0f};
    record.presenceShape = {1, 1};
    record.hasPresence = false;
    return record;
}

// An unreadable or empty file gives an empty string, which the known-model lookup treats as not
// listed. The error itself is left to the loader that runs next.
std::string digestOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    SecureBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return {};
    return sha256Hex(bytes.data(), bytes.size());
}

}  // namespace

// Takes over the other record's backend and buffers. Tensors are created per inference and refer
// to these buffers only during it, so nothing points into the old storage after a move.
DecoderSession& DecoderSession::operator=(DecoderSession&& other) noexcept {
    if (this == &other) return *this;
    session = Ort::Session{nullptr};  // our own runtime session goes first
    session = std::move(other.session);
    snetEngine = std::move(other.snetEngine);
    inputBuffer = std::move(other.inputBuffer);
    outputBuffer = std::move(other.outputBuffer);
    inputShape = std::move(other.inputShape);
    outputShape = std::move(other.outputShape);
    name = std::move(other.name);
    inputHeight = other.inputHeight;
    inputWidth = other.inputWidth;
    outputRows = other.outputRows;
    outputCols = other.outputCols;
    hasPresence = other.hasPresence;
    presenceBuffer = std::move(other.presenceBuffer);
    presenceShape = std::move(other.presenceShape);
    return *this;
}

// The vectors arrive by value and these copies are wiped by toSecure(). A caller that passed an
// lvalue still holds its own bytes.
MicroUNetEngine::MicroUNetEngine(std::vector<std::uint8_t> squareModel, std::vector<std::uint8_t> rectModel) {
    SecureBytes square = toSecure(squareModel);
    SecureBytes rect = toSecure(rectModel);
    buildFromBytes(std::move(square), std::move(rect));
}

MicroUNetEngine::MicroUNetEngine(SecureBytes squareModel, SecureBytes rectModel) {
    buildFromBytes(std::move(squareModel), std::move(rectModel));
}

void MicroUNetEngine::buildFromBytes(SecureBytes square, SecureBytes rect) {
    // Both buffers are zeroed on every way out, the error paths included.
    struct Wiper {
        SecureBytes& a;
        SecureBytes& b;
        // The guard is a local, so it is destroyed while the parameters it refers to are still
        // alive.
        ~Wiper() {
            wipe(a);
            wipe(b);
        }
    } wiper{square, rect};
    if (square.empty()) throw std::runtime_error("square decoder model bytes are empty");
    if (rect.empty()) throw std::runtime_error("rect decoder model bytes are empty");
    // Makes clone() refuse later, as neither paths nor bytes are kept for reloading.
    builtFromBytes_ = true;
    // Must happen before the buffers are wiped. Only the square model is hashed, because the
    // known-model flag depends on it alone.
    squareModelSha256 = sha256Hex(square.data(), square.size());
    squareModelKnown = engines::isKnownSquareDecoder(squareModelSha256) ? 1 : 0;
    square_ = loadDecoder(square.data(), square.size(), "square", kSquareDecoderProfile);
    rect_ = loadDecoder(rect.data(), rect.size(), "rect", kRectDecoderProfile);
}

// The paths are stored because clone() reloads both files from them.
MicroUNetEngine::MicroUNetEngine(const std::string& squareModelPath, const std::string& rectModelPath)
    : squareModelPath_(squareModelPath), rectModelPath_(rectModelPath) {
    if (squareModelPath.empty()) throw std::runtime_error("square decoder model path is empty");
    if (rectModelPath.empty()) throw std::runtime_error("rect decoder model path is empty");
    // The file is read here for its digest and read again by the loader, so it should not be
    // replaced in between or the digest would describe another model.
    squareModelSha256 = digestOfFile(squareModelPath);
    squareModelKnown = engines::isKnownSquareDecoder(squareModelSha256) ? 1 : 0;
    square_ = loadDecoderFile(squareModelPath, kSquareDecoderProfile);
    rect_ = loadDecoderFile(rectModelPath, kRectDecoderProfile);
}

// The new engine starts with its own mutex and no cancel token, so the token has to be set again.
// Neither mutex is taken here, so no inference may be running on the source.
MicroUNetEngine::MicroUNetEngine(MicroUNetEngine&& other) noexcept
    : squareModelKnown(other.squareModelKnown),
      squareModelSha256(std::move(other.squareModelSha256)),
      cancelToken(nullptr),
      squareModelPath_(std::move(other.squareModelPath_)),
      rectModelPath_(std::move(other.rectModelPath_)),
      builtFromBytes_(other.builtFromBytes_),
      square_(std::move(other.square_)),
      rect_(std::move(other.rect_)) {}

// Unlike the move constructor, this leaves the target's cancel token as it was. It takes no lock
// either, so both engines must be idle.
MicroUNetEngine& MicroUNetEngine::operator=(MicroUNetEngine&& other) noexcept {
    if (this == &other) return *this;
    squareModelPath_ = std::move(other.squareModelPath_);
    rectModelPath_ = std::move(other.rectModelPath_);
    builtFromBytes_ = other.builtFromBytes_;
    square_ = std::move(other.square_);
    rect_ = std::move(other.rect_);
    squareModelKnown = other.squareModelKnown;
    squareModelSha256 = std::move(other.squareModelSha256);
    return *this;
}

MicroUNetEngine::~MicroUNetEngine() = default;

// Chooses the backend by content and not by file name. The name argument only serves error
// messages; the profile decides which sizes are acceptable.
DecoderSession MicroUNetEngine::loadDecoder(const std::uint8_t* data, std::size_t size, const std::string& name,
                                            const DecoderProfile& profile) {
    if (data == nullptr || size == 0) throw std::runtime_error("decoder model '" + name + "': empty bytes");
    DecoderSession record = prepareRecord(profile);
    if (isSnet(data, size)) {
        try {
            record.snetEngine = std::make_shared<snet::SnetEngine>(data, size);
        } catch (const std::exception& e) {
            throw std::runtime_error("snet engine load failed for '" + name + "': " + e.what());
        }
        const std::int64_t in = extentProduct(record.snetEngine->inputDims());
        const std::int64_t out = extentProduct(record.snetEngine->outputDims());
        // Only element counts are compared, so for the square {1, 1, 112, 112} and {112, 112} both
        // pass with 12544. An invalid extent list gives -1, which never equals a profile's
        // product.
        if (in != std::int64_t{profile.inputHeight} * profile.inputWidth ||
            out != std::int64_t{profile.outputRows} * profile.outputCols)
            throw std::runtime_error("snet '" + name + "': форма модели не совпала с профилем " + profile.name);
        // Returns before the presence lookup, so a record with an SNET backend keeps hasPresence
        // false.
        return record;
    }
    try {
        record.session = ort::sessionFromBytes(ort::EngineKind::MicroUNet, data, size);
    } catch (const Ort::Exception& e) {
        throw std::runtime_error("ORT session creation failed for '" + name + "': " + e.what());
    }
    checkModelShapes(record, profile, name);
    return record;
}

DecoderSession MicroUNetEngine::loadDecoderFile(const std::string& path, const DecoderProfile& profile) {
    {
        // The enclosing block closes this stream before the runtime opens the same path.
        std::ifstream in(path, std::ios::binary);
        char head[sizeof kSnetMagic] = {};
        // A file that cannot be opened or is shorter than four bytes falls through to the runtime
        // loader, which then reports the problem.
        if (in && in.read(head, sizeof head) && std::memcmp(head, kSnetMagic, sizeof kSnetMagic) == 0) {
            // Rewinds over the four bytes just read: loadDecoder() looks for the same signature at
            // the start of the data.
            in.seekg(0);
            SecureBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            DecoderSession record = loadDecoder(bytes.data(), bytes.size(), path, profile);
            wipe(bytes);
            return record;
        }
    }
    DecoderSession record = prepareRecord(profile);
    try {
        record.session = ort::sessionFromFile(ort::EngineKind::MicroUNet, path);
    } catch (const Ort::Exception& e) {
        throw std::runtime_error("ORT session creation failed for " + path + ": " + e.what());
    }
    checkModelShapes(record, profile, path);
    return record;
}

// Output 0 must be the grid, in exactly the profile's shape; a dynamic extent does not match. An
// output named "presence" is optional, but if found it must hold a single value. Fills in the
// record's presence fields on success.
void MicroUNetEngine::checkModelShapes(DecoderSession& record, const DecoderProfile& profile, const std::string& name) {
    const Ort::Session& session = record.session;
    if (session.GetInputCount() == 0) throw std::runtime_error(name + ": model has no input tensors");
    const auto in = ort::inputShape(session, 0);
    const std::vector<std::int64_t> wantIn{1, 1, profile.inputHeight, profile.inputWidth};
    if (in != wantIn)
        throw std::runtime_error(name + ": unexpected input shape " + ort::formatExtents(in) + ", want [1,1," +
                                 std::to_string(profile.inputHeight) + "," + std::to_string(profile.inputWidth) + "]");
    const std::size_t outputs = session.GetOutputCount();
    if (outputs == 0) throw std::runtime_error(name + ": model has no output tensors");
    const auto out = ort::outputShape(session, 0);
    const std::vector<std::int64_t> wantOut{1, profile.outputRows, profile.outputCols};
    if (out != wantOut)
        throw std::runtime_error(name + ": unexpected output shape " + ort::formatExtents(out) + ", want [1," +
                                 std::to_string(profile.outputRows) + "," + std::to_string(profile.outputCols) + "]");
    // Starts at 1 because output 0 has already been accepted as the grid.
    for (std::size_t i = 1; i < outputs; ++i) {
        if (ort::outputName(session, i) != kPresenceOutput) continue;
        const auto shape = ort::outputShape(session, i);
        // Shapes such as [1] and [1,1] pass, since their product is 1. A dynamic extent is
        // negative, gives -1 and is refused.
        if (shape.empty() || extentProduct(shape) != 1)
            throw std::runtime_error(name + ": output '" + kPresenceOutput + "' has shape " + ort::formatExtents(shape) +
                                     ", want a single value");
        // Keeps the model's own rank, so the tensor that infer() binds to the one-float buffer has
        // the declared shape.
        record.presenceShape = shape;
        record.hasPresence = true;
        break;
    }
}

// Returns a reference into the engine, whose buffers infer() then writes, so the mutex must be
// held while it is in use.
DecoderSession& MicroUNetEngine::decoderFor(const std::string& symbolClass) {
    if (symbolClass == kSquareClass) return square_;
    if (symbolClass == kRectClass) return rect_;
    throw std::runtime_error("unknown symbol_class: " + symbolClass);
}

bool MicroUNetEngine::hasPresence(const std::string& symbolClass) const {
    // Does not throw for an unknown class as decoderFor() does; everything but "dm_rect" gets the
    // square record's answer.
    return symbolClass == kRectClass ? rect_.hasPresence : square_.hasPresence;
}

// The crop must already have the decoder's exact size, as nothing is resized here. *presence is
// written only when a runtime session has that output; otherwise it keeps the caller's value, so
// set it before the call.
std::vector<std::vector<float>> MicroUNetEngine::infer(const cv::Mat& crop, const std::string& symbolClass,
                                                       float* presence) {
    // Tested before locking, so a call that is already cancelled does not wait for another
    // inference to finish.
    if (cancelToken && cancelToken->isCancelled()) throwOperationCancelled();
    std::lock_guard<std::mutex> lock(mutex_);
    DecoderSession& d = decoderFor(symbolClass);
    if (crop.empty()) throw std::runtime_error("infer: input image is empty");
    if (crop.type() != CV_8UC1) throw std::runtime_error("infer: expected CV_8UC1, got type=" + std::to_string(crop.type()));
    if (crop.rows != d.inputHeight || crop.cols != d.inputWidth)
        throw std::runtime_error("infer: image size mismatch: got " + std::to_string(crop.cols) + "x" +
                                 std::to_string(crop.rows) + ", want " + std::to_string(d.inputWidth) + "x" +
                                 std::to_string(d.inputHeight));
    for (int r = 0; r < d.inputHeight; ++r) {
        const std::uint8_t* row = crop.ptr<std::uint8_t>(r);
        float* dst = d.inputBuffer.data() + static_cast<std::size_t>(r) * d.inputWidth;
        // Rows are addressed separately because a crop may be a view with gaps between its rows.
        for (int c = 0; c < d.inputWidth; ++c) dst[c] = static_cast<float>(row[c]) * kByteScale;
    }

    if (d.snetEngine) {
        snet::SnetTensor input;
        input.dims = d.inputShape;
        // Copies the record's buffer, so the SNET engine works on its own input. The cancel token
        // is not passed to this backend; a cancellation during the run is not seen here.
        input.data = d.inputBuffer;
        snet::SnetTensor output;
        try {
            output = d.snetEngine->run(input);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("snet inference failed: ") + e.what());
        }
        // The row slicing below takes outputRows x outputCols elements from this buffer, so a
        // result of another size must not replace it.
        if (output.data.size() != d.outputBuffer.size())
            throw std::runtime_error("snet inference: неожиданный размер выхода");
        d.outputBuffer = output.data;
    } else {
        const Ort::MemoryInfo memory = ort::cpuMemory();
        Ort::Value inputs[1] = {Ort::Value::CreateTensor<float>(memory, d.inputBuffer.data(), d.inputBuffer.size(),
                                                                d.inputShape.data(), d.inputShape.size())};
        // The second output is requested only if the caller wants it and the model has it; asking
        // for a name the model lacks would make the run fail.
        const bool withPresence = presence != nullptr && d.hasPresence;
        // The tensors wrap the record's buffers, so results arrive in place. The second slot stays
        // null when unused and is then excluded by the output count of 1.
        Ort::Value outputs[2] = {
            Ort::Value::CreateTensor<float>(memory, d.outputBuffer.data(), d.outputBuffer.size(), d.outputShape.data(),
                                            d.outputShape.size()),
            withPresence ? Ort::Value::CreateTensor<float>(memory, d.presenceBuffer.data(), d.presenceBuffer.size(),
                                                           d.presenceShape.data(), d.presenceShape.size())
                         : Ort::Value{nullptr}};
        const char* const inputNames[] = {"input"};
        // Requested by name, so presence lands in slot 1 wherever it stands among the model's
        // outputs.
        const char* const outputNames[] = {"output", kPresenceOutput};
        try {
            ort::runCancellable(d.session, cancelToken, inputNames, inputs, 1, outputNames, outputs,
                                withPresence ? 2 : 1);
        } catch (const Ort::Exception& e) {
            throw std::runtime_error(std::string("ORT inference failed: ") + e.what());
        }
        if (withPresence) *presence = d.presenceBuffer[0];
    }

    std::vector<std::vector<float>> grid(static_cast<std::size_t>(d.outputRows));
    for (int r = 0; r < d.outputRows; ++r) {
        // The flat output is stored row by row: for the rectangle, with 32 columns, row 2 starts
        // at element 64.
        const auto begin = d.outputBuffer.begin() + static_cast<std::ptrdiff_t>(r) * d.outputCols;
        grid[static_cast<std::size_t>(r)].assign(begin, begin + d.outputCols);
    }
    return grid;
}

// Loads both files again instead of sharing anything, so the copy has its own sessions, buffers
// and mutex and can infer at the same time as this engine. It reflects what the files hold now,
// and its digest is computed afresh.
std::unique_ptr<MicroUNetEngine> MicroUNetEngine::clone() const {
    if (builtFromBytes_)
        throw std::runtime_error(
            "MicroUNetEngine::clone: this engine was built from model bytes and cannot reload them; build the "
            "clone from the model store's bytes (ModelStore::bytes) instead");
    auto copy = std::make_unique<MicroUNetEngine>(squareModelPath_, rectModelPath_);
    // The constructor takes no token, so it is handed over here; both engines then answer to the
    // same cancellation, and the token must outlive them both.
    copy->cancelToken = cancelToken;
    return copy;
}

}  // namespace tarvel::decoder
