/*
 * Drives a V4L2 camera node from opening to closing. V4l2Capture::open negotiates a format, maps
 * the driver's buffers and starts a thread that copies each usable sample into one shared slot,
 * where a newer sample replaces an unread one. readFrame empties that slot on the caller's thread
 * and converts or copies there, so the streaming thread does no pixel work. The slot and its flags
 * are guarded by Impl::lock. Geometry and buffers are set before the thread starts and stay fixed
 * until it has been joined, so they are read without the lock.
 */
#include "platform/v4l2_capture.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/unique_fd.h"

namespace tarvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The number asked for; the driver may grant another, and startStreaming goes by what it granted.
constexpr unsigned kBufferCount = 4;
constexpr int kFirstFrameStepMs = 50;
// Also bounds how long the streaming thread takes to notice a stop request when no frames arrive.
constexpr int kStreamPollMs = 100;
constexpr int kDefaultFirstFrameTimeoutMs = 3000;

// Zero until the first open, which makes v4l2Log print +0.0ms. Shared by all captures, so a later
// open restarts the count for every one of them; atomic because streaming threads log too.
std::atomic<int64_t> gLogOriginNs{0};

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Repeats a call interrupted by a signal, so callers see only real failures, with errno still set
// by the last attempt.
int xioctl(int fd, unsigned long request, void* arg) {
    int rc;
    do {
        rc = ::ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// The first character sits in the lowest byte: 0x56595559 gives 0x59, 0x55, 0x59, 0x56, which is
// "YUYV". Unprintable bytes become '?' to keep the log line readable.
std::string fourccText(uint32_t code) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c <= 0x7E) ? c : '?';
    }
    return s;
}

// Reads errno itself, so it must directly follow the call it reports on. Any nonzero rc counts as
// failure.
void stepLine(const char* step, int rc) {
    if (rc == 0) {
        v4l2Log("%-28s ok", step);
    } else {
        v4l2Log("%-28s errno=%d %s FAIL", step, errno, std::strerror(errno));
    }
}

uint8_t clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// MAP_FAILED marks an entry that was never mapped, which lets shutdown clean up after a start that
// stopped halfway.
struct Mapping {
    void* start = MAP_FAILED;
    std::size_t length = 0;
};

// Whether the node offers `format` at exactly width x height.
bool offersSize(int fd, uint32_t format, int width, int height) {
    v4l2_frmsizeenum fs{};
    fs.pixel_format = format;
    for (fs.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) == 0; ++fs.index) {
        if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            if (static_cast<int>(fs.discrete.width) == width && static_cast<int>(fs.discrete.height) == height) {
                return true;
            }
        } else {
            // A stepwise or continuous node describes all its sizes in one entry, so this entry
            // decides. With minimum 160 and step 16, width 640 fits (480 is a multiple of 16) and
            // 648 does not (488 leaves 8). The test for step 0 avoids a division by zero.
            const auto& s = fs.stepwise;
            const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
            const bool inW = w >= s.min_width && w <= s.max_width && (s.step_width == 0 || (w - s.min_width) % s.step_width == 0);
            const bool inH = h >= s.min_height && h <= s.max_height &&
                             (s.step_height == 0 || (h - s.min_height) % s.step_height == 0);
            return inW && inH;
        }
    }
    return false;
}

}  // namespace

// The text is formatted into a local buffer first and written with a single fprintf, so lines from
// different threads do not mix. Messages longer than 1023 characters are cut.
void v4l2Log(const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    const int64_t origin = gLogOriginNs.load();
    const double ms = origin == 0 ? 0.0 : static_cast<double>(nowNs() - origin) / 1e6;
    std::fprintf(stderr, "[v4l2] +%8.1fms %s\n", ms, message);
    std::fflush(stderr);
}

bool convertYuy2ToBgr(const uint8_t* sample, std::size_t sampleBytes, int width, int height, int stride,
                      uint8_t* bgr) {
    // Pixels are written in pairs, so an odd width would run past the row: width 3 would write 12
    // bytes where the row has 9.
    if (sample == nullptr || bgr == nullptr || width <= 0 || height <= 0 || (width & 1) != 0) return false;
    if (stride < 2 * width) return false;
    if (sampleBytes < static_cast<std::size_t>(height) * static_cast<std::size_t>(stride)) return false;
    for (int r = 0; r < height; ++r) {
        const uint8_t* in = sample + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride);
        uint8_t* out = bgr + static_cast<std::size_t>(r) * 3u * static_cast<std::size_t>(width);
        for (int x = 0; x < width; x += 2, in += 4, out += 6) {
            // The two pixels of a pair share one U and one V, so the colour terms are worked out
            // once and added to each pixel's own brightness.
            const int d = in[1] - 128;
            const int e = in[3] - 128;
            const int gd = -100 * d - 208 * e + 128;
            const int bd = 516 * d + 128;
            const int rd = 409 * e + 128;
            // The factors are scaled by 256, and the 128 in the colour terms rounds before the
            // shift by 8. With neutral colour, Y=235 gives 298 * 219 + 128 = 65390, shifted to
            // 255, and Y=16 gives 0. Y=255 would give 278, hence the clamp.
            const int c0 = 298 * (in[0] - 16);
            const int c1 = 298 * (in[2] - 16);
            out[0] = clamp255((c0 + bd) >> 8);
            out[1] = clamp255((c0 + gd) >> 8);
            out[2] = clamp255((c0 + rd) >> 8);
            out[3] = clamp255((c1 + bd) >> 8);
            out[4] = clamp255((c1 + gd) >> 8);
            out[5] = clamp255((c1 + rd) >> 8);
        }
    }
    return true;
}

// Owns the descriptor, the mappings and the thread. The thread holds a pointer to this object, so
// it must stay at one address; moving the unique_ptr that owns it is fine.
struct V4l2Capture::Impl {
    UniqueFd fd;
    std::vector<Mapping> buffers;
    bool streaming = false;
    int width = 0;
    int height = 0;
    int stride = 0;
    uint32_t format = 0;
    double fps = 0.0;

    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> lost{false};

    std::mutex lock;  // sample, sampleBytes, hasNew, armed
    std::vector<uint8_t> sample;
    // Length of the valid part of `sample`, which never shrinks: after a JPEG of 120000 bytes, one
    // of 90000 leaves 30000 old bytes at the end.
    std::size_t sampleBytes = 0;
    bool hasNew = false;
    // Starts true, because open waits for hasNew and would never see a first frame otherwise.
    bool armed = true;

    ~Impl() { shutdown(); }

    // The order matters. The thread is joined first because it uses the descriptor and the
    // mappings; then streaming stops, the buffers are unmapped, and only then does the driver get
    // them back. The descriptor goes last, as the ioctls before it need it. Works from any stage
    // of a failed open.
    void shutdown() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (streaming) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd.get(), VIDIOC_STREAMOFF, &type);
            streaming = false;
        }
        for (Mapping& m : buffers) {
            if (m.start != MAP_FAILED) ::munmap(m.start, m.length);
        }
        if (!buffers.empty() && fd.valid()) {
            v4l2_requestbuffers req{};
            req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            req.memory = V4L2_MEMORY_MMAP;
            // A count of zero asks the driver to free its buffers.
            req.count = 0;
            xioctl(fd.get(), VIDIOC_REQBUFS, &req);
        }
        buffers.clear();
        fd.reset();
    }

    // The streaming thread: keeps a copy of the newest good sample.
    void streamLoop() {
        pollfd p{fd.get(), POLLIN, 0};
        while (!stop.load()) {
            p.revents = 0;
            // The timeout lets the loop look at `stop` even when the camera delivers nothing.
            const int rc = ::poll(&p, 1, kStreamPollMs);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                v4l2Log("stream ended: poll revents=0x%x errno=%d — device lost", p.revents, rc < 0 ? errno : 0);
                // Ends the thread for good; a sample stored earlier can still be read.
                lost = true;
                return;
            }
            if (rc == 0) continue;
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd.get(), VIDIOC_DQBUF, &buf) < 0) {
                // The node is opened non-blocking, so a wakeup without a finished buffer shows up
                // here and is no error.
                if (errno == EAGAIN) continue;
                v4l2Log("VIDIOC_DQBUF errno=%d %s — device lost", errno, std::strerror(errno));
                lost = true;
                return;
            }
            // A damaged or empty buffer is not copied but still goes back to the driver below;
            // keeping it would leave the driver with fewer buffers to fill, until none remained.
            if (buf.index < buffers.size() && (buf.flags & V4L2_BUF_FLAG_ERROR) == 0 && buf.bytesused > 0) {
                const std::size_t n = std::min<std::size_t>(buf.bytesused, buffers[buf.index].length);
                std::lock_guard<std::mutex> g(lock);
                // While disarmed, buffers keep circulating and only the copy is left out, so
                // arming again needs no restart of the stream.
                if (armed) {
                    if (sample.size() < n) sample.resize(n);
                    std::memcpy(sample.data(), buffers[buf.index].start, n);
                    sampleBytes = n;
                    hasNew = true;
                }
            }
            // Handed back only after the copy, since the driver may overwrite the buffer from here
            // on. The lock is already released.
            if (xioctl(fd.get(), VIDIOC_QBUF, &buf) < 0) {
                v4l2Log("VIDIOC_QBUF errno=%d %s — device lost", errno, std::strerror(errno));
                lost = true;
                return;
            }
        }
    }

    // Failing to get the requested size is not an error: the node's current format is then used if
    // it is YUY2 or MJPG, so callers must go by width() and height() and not by what they asked
    // for.
    bool negotiate(int reqW, int reqH, const V4l2CaptureOptions& o) {
        if (!o.setFormat) {
            v4l2Log("SetCaptureResolution SKIPPED (TARVEL_DSHOW_NO_SETFORMAT)");
        } else {
            v4l2_fmtdesc desc{};
            desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            int count = 0;
            for (desc.index = 0; xioctl(fd.get(), VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index, ++count) {
                v4l2Log("  fmt[%02u] %-4s %s", desc.index, fourccText(desc.pixelformat).c_str(),
                        reinterpret_cast<const char*>(desc.description));
            }
            v4l2Log("capture node: %d format(s)", count);
            const uint32_t order[2] = {o.preferMjpeg ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV,
                                       o.preferMjpeg ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_MJPEG};
            bool chosen = false;
            for (uint32_t f : order) {
                if (!offersSize(fd.get(), f, reqW, reqH)) continue;
                v4l2_format fmt{};
                fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                fmt.fmt.pix.width = static_cast<uint32_t>(reqW);
                fmt.fmt.pix.height = static_cast<uint32_t>(reqH);
                fmt.fmt.pix.pixelformat = f;
                fmt.fmt.pix.field = V4L2_FIELD_NONE;
                const int rc = xioctl(fd.get(), VIDIOC_S_FMT, &fmt);
                stepLine("VIDIOC_S_FMT", rc);
                // A driver may accept the call yet change the values to the nearest it supports,
                // so success alone does not prove the match.
                if (rc == 0 && fmt.fmt.pix.pixelformat == f && static_cast<int>(fmt.fmt.pix.width) == reqW &&
                    static_cast<int>(fmt.fmt.pix.height) == reqH) {
                    v4l2Log("  chose %dx%d %s", reqW, reqH, fourccText(f).c_str());
                    chosen = true;
                    break;
                }
                v4l2Log("  %dx%d %s — S_FMT refused, looking further", reqW, reqH, fourccText(f).c_str());
            }
            if (!chosen) v4l2Log("NO YUY2 cap matches requested %dx%d — node keeps its default format", reqW, reqH);
            v4l2Log("SetCaptureResolution done");
        }
        // Read back from the node in every case, including when no format was set; all later code
        // relies on these values.
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        const int rc = xioctl(fd.get(), VIDIOC_G_FMT, &fmt);
        stepLine("VIDIOC_G_FMT", rc);
        if (rc != 0) return false;
        format = fmt.fmt.pix.pixelformat;
        width = static_cast<int>(fmt.fmt.pix.width);
        height = static_cast<int>(fmt.fmt.pix.height);
        stride = static_cast<int>(fmt.fmt.pix.bytesperline);
        v4l2Log("connected format=%s %dx%d bytesperline=%d sizeimage=%u", fourccText(format).c_str(), width, height,
                stride, fmt.fmt.pix.sizeimage);
        if (format == V4L2_PIX_FMT_YUYV) {
            // A node that reports no row length is taken to pack its rows without padding.
            if (stride == 0) stride = 2 * width;
            // The conversion works on whole pixel pairs of full rows.
            if ((width & 1) != 0 || stride < 2 * width) {
                v4l2Log("YUY2 with odd width or short rows — cannot process frames, refusing");
                return false;
            }
        } else if (format != V4L2_PIX_FMT_MJPEG) {
            v4l2Log("connected format is neither YUY2 nor MJPG — cannot process frames, refusing");
            return false;
        }
        if (width <= 0 || height <= 0) return false;
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd.get(), VIDIOC_G_PARM, &parm) == 0 && parm.parm.capture.timeperframe.numerator > 0) {
            // The node reports seconds per frame as a fraction, so the rate is its inverse: 1/30
            // gives 30.0, 1001/30000 gives 29.97. Without a usable interval fps stays 0.
            fps = static_cast<double>(parm.parm.capture.timeperframe.denominator) /
                  parm.parm.capture.timeperframe.numerator;
        }
        v4l2Log("frame geometry %dx%d %.1f fps", width, height, fps);
        return true;
    }

    // On false, whatever was mapped so far stays in `buffers` for shutdown to release.
    bool startStreaming() {
        v4l2_requestbuffers req{};
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        req.count = kBufferCount;
        int rc = xioctl(fd.get(), VIDIOC_REQBUFS, &req);
        stepLine("VIDIOC_REQBUFS", rc);
        if (rc != 0 || req.count < 1) return false;
        buffers.resize(req.count);
        for (unsigned i = 0; i < req.count; ++i) {
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            buf.index = i;
            if (xioctl(fd.get(), VIDIOC_QUERYBUF, &buf) != 0) {
                stepLine("VIDIOC_QUERYBUF", -1);
                return false;
            }
            buffers[i].length = buf.length;
            buffers[i].start = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), buf.m.offset);
            if (buffers[i].start == MAP_FAILED) {
                stepLine("mmap", -1);
                return false;
            }
            // Buffers are queued before streaming starts, so the driver has somewhere to put the
            // first frames.
            if (xioctl(fd.get(), VIDIOC_QBUF, &buf) != 0) {
                stepLine("VIDIOC_QBUF", -1);
                return false;
            }
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        v4l2Log("ENTER %s", "VIDIOC_STREAMON");
        rc = xioctl(fd.get(), VIDIOC_STREAMON, &type);
        stepLine("VIDIOC_STREAMON", rc);
        if (rc != 0) return false;
        streaming = true;
        // Started last: the thread reads `buffers` and the descriptor without a lock, so both must
        // be complete by now.
        thread = std::thread([this] { streamLoop(); });
        return true;
    }
};

V4l2Capture::V4l2Capture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

V4l2Capture::~V4l2Capture() {
    // The reset between the two log lines joins the thread and closes the node, so a driver that
    // hangs there leaves "begin" as the last line.
    v4l2Log("v4l2_close begin");
    impl_.reset();
    v4l2Log("v4l2_close end");
}

std::unique_ptr<V4l2Capture> V4l2Capture::open(const std::string& devPath, int width, int height,
                                               const V4l2CaptureOptions& options) {
    gLogOriginNs = nowNs();
    v4l2Log("v4l2_open %s req=%dx%d", devPath.c_str(), width, height);
    v4l2Log("flags: SETFORMAT=%d PREFER_MJPG=%d FRAME_TIMEOUT_MS=%d ALLOW_NO_FRAMES=%d", options.setFormat ? 1 : 0,
            options.preferMjpeg ? 1 : 0, options.firstFrameTimeoutMs, options.allowNoFrames ? 1 : 0);
    auto impl = std::make_unique<Impl>();
    // Destroying Impl runs shutdown, which undoes whatever had been set up. It joins the streaming
    // thread, so it must not be called while holding Impl::lock.
    auto fail = [&]() -> std::unique_ptr<V4l2Capture> {
        v4l2Log("v4l2_open FAILED — closing");
        impl.reset();
        v4l2Log("v4l2_open returns NULL");
        return nullptr;
    };
    v4l2Log("ENTER %s", "open(node)");
    // O_NONBLOCK keeps VIDIOC_DQBUF from blocking the streaming thread, which could then not see
    // `stop`. O_CLOEXEC keeps the camera from staying open in programs started by this one.
    impl->fd = UniqueFd(::open(devPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    stepLine("open(node)", impl->fd.valid() ? 0 : -1);
    if (!impl->fd.valid()) return fail();
    v4l2_capability cap{};
    int rc = xioctl(impl->fd.get(), VIDIOC_QUERYCAP, &cap);
    stepLine("VIDIOC_QUERYCAP", rc);
    if (rc != 0) return fail();
    // `capabilities` covers the whole device, which can have several nodes; `device_caps`, when
    // present, describes just the node opened here.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
        v4l2Log("node is not a streaming capture node (caps=0x%08x)", caps);
        return fail();
    }
    v4l2Log("device \"%s\" driver=%s", reinterpret_cast<const char*>(cap.card),
            reinterpret_cast<const char*>(cap.driver));
    if (!impl->negotiate(width, height, options)) return fail();
    // Room for one uncompressed frame, for example 1280 * 480 = 614400 bytes for YUY2 at 640x480,
    // so the first copy need not allocate under the lock. For MJPG it is only a starting size.
    impl->sample.reserve(static_cast<std::size_t>(impl->stride > 0 ? impl->stride : impl->width * 2) *
                         static_cast<std::size_t>(impl->height));
    if (!impl->startStreaming()) return fail();

    const int timeout = options.firstFrameTimeoutMs >= 1 ? options.firstFrameTimeoutMs : kDefaultFirstFrameTimeoutMs;
    // Counts sleep steps, not measured time: 3000 ms means up to 60 checks, 50 ms apart.
    for (int waited = 0; waited < timeout; waited += kFirstFrameStepMs) {
        {
            std::lock_guard<std::mutex> g(impl->lock);
            if (impl->hasNew) {
                v4l2Log("v4l2_open OK (%dx%d %s)", impl->width, impl->height, fourccText(impl->format).c_str());
                // hasNew stays set, so the frame that ended the wait is still there for the first
                // readFrame.
                return std::unique_ptr<V4l2Capture>(new V4l2Capture(std::move(impl)));
            }
        }
        // Checked after the frame test, so a frame that has already arrived wins over a cancel.
        if (options.cancel != nullptr && options.cancel->load()) {
            v4l2Log("open cancelled by close");
            return fail();
        }
        if (impl->lost.load()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kFirstFrameStepMs));
    }
    v4l2Log("no frames within %d ms — the node opened but does not stream", timeout);
    // The option excuses a silent camera, not one that the streaming thread has found lost.
    if (options.allowNoFrames && !impl->lost.load()) {
        v4l2Log("TARVEL_DSHOW_ALLOW_NO_FRAMES=1 — accepting the open without frames");
        v4l2Log("v4l2_open OK (%dx%d %s)", impl->width, impl->height, fourccText(impl->format).c_str());
        return std::unique_ptr<V4l2Capture>(new V4l2Capture(std::move(impl)));
    }
    v4l2Log("reporting failure so the fallback takes over");
    return fail();
}

int V4l2Capture::width() const { return impl_->width; }
int V4l2Capture::height() const { return impl_->height; }
std::string V4l2Capture::fourcc() const { return fourccText(impl_->format); }
double V4l2Capture::fps() const { return impl_->fps; }
bool V4l2Capture::lost() const { return impl_->lost.load(); }

// Arming does not bring back a dropped sample; readFrame returns None until the next one arrives.
void V4l2Capture::setArmed(bool on) {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->armed = on;
    if (!on) impl_->hasNew = false;
}

SampleKind V4l2Capture::readFrame(std::vector<uint8_t>& bgr, std::vector<uint8_t>& jpeg) {
    Impl& s = *impl_;
    // Held during the conversion as well, so the streaming thread cannot replace the sample
    // halfway; it waits at its own copy meanwhile.
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.hasNew || s.sampleBytes == 0) return SampleKind::None;
    // Cleared before the checks, so a refused sample is reported once and not tried again.
    s.hasNew = false;
    if (s.format == V4L2_PIX_FMT_YUYV) {
        const std::size_t need = static_cast<std::size_t>(s.height) * static_cast<std::size_t>(s.stride);
        if (s.sampleBytes < need) {
            v4l2Log("sample shorter than the frame: %zu < %zu — skipping", s.sampleBytes, need);
            return SampleKind::None;
        }
        bgr.resize(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height) * 3u);
        if (!convertYuy2ToBgr(s.sample.data(), s.sampleBytes, s.width, s.height, s.stride, bgr.data())) {
            return SampleKind::None;
        }
        return SampleKind::Bgr;
    }
    // An MJPG sample must at least start like a JPEG; anything else is not what was negotiated.
    if (s.sampleBytes < 4 || s.sample[0] != 0xFF || s.sample[1] != 0xD8) {
        v4l2Log("sample is not a JPEG (%zu bytes) — skipping", s.sampleBytes);
        return SampleKind::None;
    }
    // Copies only the valid length, as `sample` may still hold the tail of a longer, older one.
    jpeg.assign(s.sample.begin(), s.sample.begin() + static_cast<std::ptrdiff_t>(s.sampleBytes));
    return SampleKind::Jpeg;
}

namespace {

// Leaves *range untouched on failure. The step is reported as at least 1, even when the driver
// gives 0.
bool exposureRangeOf(int fd, ControlRange* range) {
    v4l2_queryctrl q{};
    q.id = V4L2_CID_EXPOSURE_ABSOLUTE;
    if (xioctl(fd, VIDIOC_QUERYCTRL, &q) != 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED)) return false;
    range->minimum = q.minimum;
    range->maximum = q.maximum;
    range->step = q.step > 0 ? q.step : 1;
    return true;
}

int setControl(int fd, uint32_t id, int value) {
    v4l2_control c{};
    c.id = id;
    c.value = value;
    return xioctl(fd, VIDIOC_S_CTRL, &c);
}

}  // namespace

// The mode is set before the value, because cameras commonly refuse an absolute exposure while in
// automatic mode. When the node has no exposure range, *actualUnits is not written.
int V4l2Capture::setExposure(double log2Seconds, bool automatic, long* actualUnits) {
    const int fd = impl_->fd.get();
    ControlRange range;
    if (!exposureRangeOf(fd, &range)) return -1;
    // UVC cameras offer aperture priority as their automatic mode; others the plain auto mode.
    int rc = setControl(fd, V4L2_CID_EXPOSURE_AUTO, v4l2AutoExposureMode(automatic));
    if (rc != 0 && automatic) rc = setControl(fd, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO);
    const long units = exposureToV4l2Units(log2Seconds, range);
    // In manual mode this result replaces that of the mode switch, so a node that refuses the mode
    // but takes the value counts as success.
    if (!automatic) rc = setControl(fd, V4L2_CID_EXPOSURE_ABSOLUTE, static_cast<int>(units));
    // Falls back to the computed units when a step failed or the value cannot be read back.
    if (actualUnits != nullptr) {
        v4l2_control c{};
        c.id = V4L2_CID_EXPOSURE_ABSOLUTE;
        *actualUnits = (rc == 0 && xioctl(fd, VIDIOC_G_CTRL, &c) == 0) ? c.value : units;
    }
    return rc == 0 ? 0 : -1;
}

// Uses a descriptor of its own and starts no stream, so it needs no V4l2Capture.
bool queryExposureRange(const std::string& devPath, ControlRange* range) {
    UniqueFd fd(::open(devPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    return fd.valid() && exposureRangeOf(fd.get(), range);
}

}  // namespace tarvel::platform
