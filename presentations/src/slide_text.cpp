// Text nodes: one Pango layout each, shaped in a context of this thread with metric hinting off,
// so that a text measures the same as it draws at any transform.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <map>

#include "corvane/presentations/slide_view.hpp"
#include "slide_pango.hpp"

namespace corvane::presentations {
namespace {

// The context is made on a thread's first call and shared by the layouts created there, since
// Pango objects must not be used by two threads at once. Callers borrow it and must not release
// it; the holder does that when the thread ends.
PangoContext* threadContext() {
    struct Holder {
        PangoContext* context;
        Holder() {
            context = pango_font_map_create_context(pango_cairo_font_map_get_default());
            cairo_font_options_t* options = cairo_font_options_create();
            // Hinted metrics would round glyph advances to whole device pixels, so line widths
            // would change with the scale.
            cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
            cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
            pango_cairo_context_set_font_options(context, options);
            cairo_font_options_destroy(options);
        }
        ~Holder() { g_object_unref(context); }
    };
    thread_local Holder holder;
    return holder.context;
}

// Pango wants colour channels from 0 to 65535: 0.5 becomes 32768, and values outside 0 to 1 are
// clamped first so that they cannot wrap around.
guint16 channel(double value) {
    return static_cast<guint16>(std::lround(std::clamp(value, 0.0, 1.0) * 65535));
}

// The range is in bytes of the UTF-8 text, not characters, and end is exclusive. The list takes
// ownership of the attribute, so callers do not free it.
void insert(PangoAttrList* list, PangoAttribute* attribute, std::size_t start, std::size_t end) {
    attribute->start_index = static_cast<guint>(start);
    attribute->end_index = static_cast<guint>(end);
    pango_attr_list_insert(list, attribute);
}

PangoAlignment pangoAlignment(HorizontalAlignment alignment) {
    switch (alignment) {
        case HorizontalAlignment::leading:
            return PANGO_ALIGN_LEFT;
        case HorizontalAlignment::center:
            return PANGO_ALIGN_CENTER;
        case HorizontalAlignment::trailing:
            return PANGO_ALIGN_RIGHT;
    }
    return PANGO_ALIGN_LEFT;
}

// Keeps one layout for drawing and, once a wrapped width has been asked for, a second for
// measuring. Text, font and attributes are fixed by the constructor, which lets later measures be
// cached without ever being dropped.
class TextNode final : public SlideNode {
  public:
    TextNode(StyledText content, TextOptions options) {
        layout_ = pango_layout_new(threadContext());
        // The length is given in bytes, so the text is not cut short by relying on a terminator.
        pango_layout_set_text(layout_, content.text.data(), static_cast<int>(content.text.size()));
        PangoFontDescription* description = pangoFont(options.font);
        // These options apply to the whole text, and bold replaces the weight that came with the
        // font.
        if (options.italic) pango_font_description_set_style(description, PANGO_STYLE_ITALIC);
        if (options.bold) pango_font_description_set_weight(description, PANGO_WEIGHT_BOLD);
        pango_layout_set_font_description(layout_, description);
        pango_font_description_free(description);
        pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_alignment(layout_, pangoAlignment(options.lines));
        color_ = options.color;

        // Attributes lie over the font description for their own byte ranges. A run can set
        // several flags at once, for example bold and code, and then gets one attribute for each.
        PangoAttrList* attributes = pango_attr_list_new();
        for (const TextRun& run : content.runs) {
            if (run.bold)
                insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD), run.start, run.end);
            if (run.italic)
                insert(attributes, pango_attr_style_new(PANGO_STYLE_ITALIC), run.start, run.end);
            if (run.code)
                insert(attributes, pango_attr_family_new("DejaVu Sans Mono"), run.start, run.end);
            if (run.strikethrough)
                insert(attributes, pango_attr_strikethrough_new(TRUE), run.start, run.end);
            if (run.link) {
                insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), run.start,
                       run.end);
                // A foreground attribute takes the place of the source colour that paint sets, so
                // a link keeps its own colour within the text.
                const SlideColor link = options.linkColor;
                insert(attributes,
                       pango_attr_foreground_new(channel(link.red), channel(link.green),
                                                 channel(link.blue)),
                       run.start, run.end);
            }
        }
        pango_layout_set_attributes(layout_, attributes);
        // The layout holds its own reference to the list, so the local one is given up.
        pango_attr_list_unref(attributes);
    }
    ~TextNode() override {
        g_object_unref(layout_);
        if (scratch_) g_object_unref(scratch_);
    }
    // A copy would share the raw layout pointers and release them twice.
    TextNode(const TextNode&) = delete;
    TextNode& operator=(const TextNode&) = delete;

    Size sizeThatFits(SlideProposal proposal) override { return measured(proposal.width).size; }

    void place(Rect bounds) override {
        frame_ = bounds;
        // This comes before the comparison because the first call to unitsFor sets the layout's
        // width and drawnUnits_ itself. Skipping an unchanged width spares Pango a new line break.
        const int units = unitsFor(bounds.size.width);
        if (units != drawnUnits_) {
            pango_layout_set_width(layout_, units);
            drawnUnits_ = units;
        }
    }

    void paint(cairo_t* cr) const override {
        PangoRectangle logical;
        pango_layout_get_extents(layout_, nullptr, &logical);
        cairo_save(cr);
        cairo_set_source_rgba(cr, color_.red, color_.green, color_.blue, color_.opacity);
        // With centred or trailing lines the text may begin to the right of the layout's own
        // origin. Taking that distance off puts the block's left edge on the frame: with an offset
        // of 10, drawing starts 10 to the left.
        cairo_move_to(cr, frame_.origin.x - logical.x / double(PANGO_SCALE), frame_.origin.y);
        pango_cairo_show_layout(cr, layout_);
        cairo_restore(cr);
    }

    double firstBaseline(Size size) override { return measured(size.width).baseline; }

  private:
    struct Measure {
        Size size;
        double baseline = 0;
    };

    // Pango counts in units of 1/1024, so 2048 becomes 2. The baseline is that of the first line,
    // measured from the top.
    static Measure measureOf(PangoLayout* layout) {
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        return {{logical.width / double(PANGO_SCALE), logical.height / double(PANGO_SCALE)},
                pango_layout_get_baseline(layout) / double(PANGO_SCALE)};
    }

    // The Pango width for a proposed width: -1 (each line whole) for an absent or infinite one,
    // or one the unwrapped lines fit in, so that a text that fits is laid out once. A width a
    // little above the proposed one keeps rounding to Pango units from wrapping the last word.
    int unitsFor(std::optional<double> width) {
        // The unwrapped size is measured once, on the drawing layout itself; drawnUnits_ records
        // the width this leaves behind so that place does not rely on an old one.
        if (!ideal_) {
            pango_layout_set_width(layout_, -1);
            drawnUnits_ = -1;
            ideal_ = measureOf(layout_);
        }
        if (!width || !std::isfinite(*width) || *width >= ideal_->size.width) return -1;
        // A width of 50.3 is 51507.2 units, rounded up to 51508 and raised to 51509. Clamping at 0
        // matters because a negative result could be read as no limit; zero or less gives 1, the
        // narrowest width.
        return static_cast<int>(std::ceil(std::max(0.0, *width) * PANGO_SCALE)) + 1;
    }

    // Measures at other widths lay a copy out, so that the layout to be drawn stays as it is,
    // and are remembered: parents ask a child the same questions more than once.
    Measure measured(std::optional<double> width) {
        // The cache is keyed by Pango units rather than by the proposed width, so proposals that
        // round to the same unit share one entry.
        const int units = unitsFor(width);
        if (units == -1) return *ideal_;
        if (auto found = measures_.find(units); found != measures_.end()) return found->second;
        // The copy is made when a wrapped width is first asked for and then reused with other
        // widths.
        if (!scratch_) scratch_ = pango_layout_copy(layout_);
        pango_layout_set_width(scratch_, units);
        return measures_[units] = measureOf(scratch_);
    }

    PangoLayout* layout_;
    SlideColor color_;
    PangoLayout* scratch_ = nullptr;
    // The width last set on layout_, in Pango units; it begins at -1, the value of a new layout.
    int drawnUnits_ = -1;
    std::optional<Measure> ideal_;
    std::map<int, Measure> measures_;
};

// Text cut to a given width and height. A single layout serves for measuring and drawing, so the
// most recent bound decides what is painted: place has to be the last call before paint, and
// asking for a size in between would change the drawn text.
class BoundedTextNode final : public SlideNode {
  public:
    BoundedTextNode(const std::string& content, const TextOptions& options)
        : color_(options.color) {
        layout_ = pango_layout_new(threadContext());
        pango_layout_set_text(layout_, content.data(), static_cast<int>(content.size()));
        PangoFontDescription* description = pangoFont(options.font);
        pango_layout_set_font_description(layout_, description);
        pango_font_description_free(description);
        pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_END);
        pango_layout_set_alignment(layout_, pangoAlignment(options.lines));
    }
    ~BoundedTextNode() override { g_object_unref(layout_); }
    BoundedTextNode(const BoundedTextNode&) = delete;
    BoundedTextNode& operator=(const BoundedTextNode&) = delete;

    Size sizeThatFits(SlideProposal proposal) override {
        bound(proposal);
        PangoRectangle logical;
        pango_layout_get_extents(layout_, nullptr, &logical);
        return {logical.width / double(PANGO_SCALE), logical.height / double(PANGO_SCALE)};
    }
    void place(Rect bounds) override {
        frame_ = bounds;
        // Bounds the layout again, since a parent may have asked for other sizes after the one it
        // settled on.
        bound(SlideProposal::of(bounds.size));
    }
    void paint(cairo_t* cr) const override {
        PangoRectangle logical;
        pango_layout_get_extents(layout_, nullptr, &logical);
        const double height = logical.height / double(PANGO_SCALE);
        cairo_save(cr);
        cairo_set_source_rgba(cr, color_.red, color_.green, color_.blue, color_.opacity);
        // The text is centred in the frame's height: 30 high in a frame of 40 starts 5 down. Text
        // taller than the frame reaches out equally above and below.
        cairo_move_to(cr, frame_.origin.x, frame_.origin.y + (frame_.size.height - height) / 2);
        pango_cairo_show_layout(cr, layout_);
        cairo_restore(cr);
    }

  private:
    // Pango wraps at the width and, given a positive height, ellipsizes the last line that fits.
    void bound(SlideProposal proposal) {
        auto units = [](std::optional<double> extent) {
            if (!extent || !std::isfinite(*extent)) return -1;
            // The extra unit guards against wrapping through rounding, and the clamp keeps a
            // negative extent from turning into a special value.
            return static_cast<int>(std::ceil(std::max(0.0, *extent) * PANGO_SCALE)) + 1;
        };
        pango_layout_set_width(layout_, units(proposal.width));
        // -1 keeps every line; a height too small for one line still keeps the first.
        pango_layout_set_height(layout_, units(proposal.height));
    }

    PangoLayout* layout_;
    SlideColor color_;
};

}  // namespace

// The caller owns the description and has to free it.
PangoFontDescription* pangoFont(const SlideFont& font) {
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, font.family.c_str());
    // Pango's weights use the same numbers as the CSS scale, 400 for normal and 700 for bold, so
    // the cast needs no table.
    pango_font_description_set_weight(description, static_cast<PangoWeight>(font.weight));
    // An absolute size: one point is one Cairo unit, whatever resolution the context has.
    pango_font_description_set_absolute_size(description, std::max(0.0, font.size) * PANGO_SCALE);
    return description;
}

SlideNodePtr text(StyledText content, TextOptions options) {
    return std::make_shared<TextNode>(std::move(content), std::move(options));
}
SlideNodePtr text(std::string content, TextOptions options) {
    return text(StyledText{std::move(content), {}}, std::move(options));
}
// Takes plain text without runs; of the options, the node uses the font, the colour and the line
// alignment.
SlideNodePtr boundedText(std::string content, TextOptions options) {
    return std::make_shared<BoundedTextNode>(content, options);
}

}  // namespace corvane::presentations
