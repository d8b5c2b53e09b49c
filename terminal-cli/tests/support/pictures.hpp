// PDF files and PNG pictures for the presentation tests: PDFs drawn with Cairo or written by
// hand (for crop boxes and page turns), and PNG files read back to their size and pixels.
#pragma once

#include <cairo-pdf.h>
#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane::terminal_cli::testing {

struct PageSize {
    double width = 0;
    double height = 0;
};

// A PDF of empty pages of the given sizes, in points, drawn by Cairo.
inline void writeCairoPdf(const std::filesystem::path& file, const std::vector<PageSize>& pages) {
    cairo_surface_t* surface =
        cairo_pdf_surface_create(file.c_str(), pages.front().width, pages.front().height);
    cairo_t* cr = cairo_create(surface);
    for (const PageSize& page : pages) {
        cairo_pdf_surface_set_size(surface, page.width, page.height);
        // A grey mark keeps each page from being empty.
        cairo_set_source_rgba(cr, 0.5, 0.5, 0.5, 1);
        cairo_rectangle(cr, page.width / 2 - 1, page.height / 2 - 1, 2, 2);
        cairo_fill(cr);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

// A one-page PDF written out object by object: `pageEntries` go into the page dictionary
// (/MediaBox, /CropBox, /Rotate), `content` is the page's drawing operators.
inline void writeHandPdf(const std::filesystem::path& file, const std::string& pageEntries,
                         const std::string& content) {
    const std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R " + pageEntries + " /Contents 4 0 R /Resources << >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    };
    std::string text = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t index = 0; index < objects.size(); ++index) {
        offsets.push_back(text.size());
        text += std::to_string(index + 1) + " 0 obj\n" + objects[index] + "\nendobj\n";
    }
    const std::size_t xref = text.size();
    text += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        text += line;
    }
    text += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
            " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    std::ofstream(file, std::ios::binary) << text;
}

// A PNG file read back; width 0 when it is no PNG.
class Picture {
  public:
    explicit Picture(const std::filesystem::path& file)
        : surface_(cairo_image_surface_create_from_png(file.c_str()), cairo_surface_destroy) {
        if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS) return;
        width_ = cairo_image_surface_get_width(surface_.get());
        height_ = cairo_image_surface_get_height(surface_.get());
    }
    int width() const { return width_; }
    int height() const { return height_; }
    // The pixel as 0xAARRGGBB (premultiplied).
    std::uint32_t at(int x, int y) const {
        const unsigned char* data = cairo_image_surface_get_data(surface_.get());
        const int stride = cairo_image_surface_get_stride(surface_.get());
        return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
    }

  private:
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface_;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace corvane::terminal_cli::testing
