/*
 * Wraps two independent barcode libraries, ZXing and libdmtx, behind the FrameReader interface.
 * Both readers turn the frame to grey first and return the decoded text, or an empty string when
 * nothing was read. The reader classes stay private to this unit and are created through the two
 * factory functions at its end.
 */
#include "readers.h"

#include <ZXing/DecodeHints.h>
#include <ZXing/ReadBarcode.h>
#include <ZXing/ZXVersion.h>
#include <dmtx.h>

#include <opencv2/imgproc.hpp>

#include <memory>
#include <string>

namespace tarvel::bench {
namespace {

// A continuous grey input is returned as a header on the caller's pixels; other inputs give a new,
// packed image. DmtxReader relies on the packing, because it passes libdmtx a width and height but
// no row stride.
cv::Mat toGrey(const cv::Mat& bgr) {
    if (bgr.channels() == 1) return bgr.isContinuous() ? bgr : bgr.clone();
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

class ZxingReader : public FrameReader {
public:
    ZxingReader() {
        hints_.setFormats(ZXing::BarcodeFormat::DataMatrix);
        hints_.setTryHarder(true);
        hints_.setTryRotate(true);
    }
    std::string name() const override { return "zxing-cpp"; }
    std::string setup() const override {
        return "zxing-cpp " + std::to_string(ZXING_VERSION_MAJOR) + "." + std::to_string(ZXING_VERSION_MINOR) + "." +
               std::to_string(ZXING_VERSION_PATCH) + ", DataMatrix only, try-harder, try-rotate, grey frame";
    }
    std::string read(const cv::Mat& bgr) override {
        const cv::Mat grey = toGrey(bgr);
        // The view only points at grey's pixels, so grey must outlive the ReadBarcode call.
        const ZXing::ImageView view(grey.data, grey.cols, grey.rows, ZXing::ImageFormat::Lum, static_cast<int>(grey.step));
        const ZXing::Result r = ZXing::ReadBarcode(view, hints_);
        return r.isValid() ? r.text() : std::string();
    }

private:
    ZXing::DecodeHints hints_;
};

// The libdmtx destroy functions take the address of a pointer and clear it; here that clears only
// the local copy.
struct DmtxImageDeleter {
    void operator()(DmtxImage* p) const { dmtxImageDestroy(&p); }
};
struct DmtxDecodeDeleter {
    void operator()(DmtxDecode* p) const { dmtxDecodeDestroy(&p); }
};
struct DmtxRegionDeleter {
    void operator()(DmtxRegion* p) const { dmtxRegionDestroy(&p); }
};
struct DmtxMessageDeleter {
    void operator()(DmtxMessage* p) const { dmtxMessageDestroy(&p); }
};

class DmtxReader : public FrameReader {
public:
    DmtxReader(int shrink, int timeoutMs) : shrink_(shrink), timeoutMs_(timeoutMs) {}
    std::string name() const override { return "libdmtx"; }
    std::string setup() const override {
        return "libdmtx, shrink " + std::to_string(shrink_) + ", " + std::to_string(timeoutMs_) +
               " ms per frame, grey frame";
    }
    std::string read(const cv::Mat& bgr) override {
        cv::Mat grey = toGrey(bgr);
        // libdmtx keeps the pixel pointer without copying. The declaration order matters: dec is
        // destroyed before img, and img before grey.
        std::unique_ptr<DmtxImage, DmtxImageDeleter> img(dmtxImageCreate(grey.data, grey.cols, grey.rows, DmtxPack8bppK));
        if (!img) return {};
        std::unique_ptr<DmtxDecode, DmtxDecodeDeleter> dec(dmtxDecodeCreate(img.get(), shrink_));
        if (!dec) return {};
        // One deadline covers all regions of the frame. It limits the region search only, so a
        // decode already begun can run past it.
        DmtxTime deadline = dmtxTimeAdd(dmtxTimeNow(), timeoutMs_);
        for (;;) {
            std::unique_ptr<DmtxRegion, DmtxRegionDeleter> reg(dmtxRegionFindNext(dec.get(), &deadline));
            if (!reg) return {};  // no further region, or out of time
            // DmtxUndefined sets no limit of our own on the number of corrected errors.
            std::unique_ptr<DmtxMessage, DmtxMessageDeleter> msg(dmtxDecodeMatrixRegion(dec.get(), reg.get(), DmtxUndefined));
            // The explicit length keeps zero bytes in the message. A region that fails to decode
            // does not end the read; the loop searches on for the next one.
            if (msg) return std::string(reinterpret_cast<const char*>(msg->output), msg->outputIdx);
        }
    }

private:
    int shrink_;
    int timeoutMs_;
};

}  // namespace

std::unique_ptr<FrameReader> makeZxingReader() { return std::make_unique<ZxingReader>(); }

std::unique_ptr<FrameReader> makeDmtxReader(int shrink, int timeoutMs) { return std::make_unique<DmtxReader>(shrink, timeoutMs); }

}  // namespace tarvel::bench
