/*
 * Turns vertex records into GL array buffers and issues the draw calls of one frame. Records kept
 * by row get buffers of their exact size from makeRowDrawBuffers, while whole-frame records and
 * the cursor go through BufferPool, which rounds lengths up so that a buffer can serve again.
 * encodeFrame paints the layers in a fixed order, taking them from the whole-frame data when there
 * is some and from the row buffers otherwise. Buffers the pool fills gather in frameBuffers_ and
 * reach the idle lists again through recycle, which must wait until the GPU is done with them.
 */
#include "corvane/termloom/view/frame_data.hpp"

namespace corvane::termloom::view {

std::unique_ptr<GpuBuffer> GpuBuffer::create(const GlFunctions& gl, std::size_t length) {
    // GL keeps errors until they are read, so old ones are drained first. Otherwise the check
    // after BufferData could blame this allocation for an earlier call's error.
    while (gl.GetError() != GL_NO_ERROR) {
    }
    GLuint name = 0;
    gl.GenBuffers(1, &name);
    if (name == 0) return nullptr;
    gl.BindBuffer(GL_ARRAY_BUFFER, name);
    gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(length), nullptr, GL_DYNAMIC_DRAW);
    // Running out of memory shows up only in the error state. No object owns the name yet, so it
    // has to be deleted here.
    if (gl.GetError() != GL_NO_ERROR) {
        gl.DeleteBuffers(1, &name);
        return nullptr;
    }
    return std::unique_ptr<GpuBuffer>(new GpuBuffer(gl, name, length));
}

GpuBuffer::~GpuBuffer() {
    gl_.DeleteBuffers(1, &name_);
}

// Overwrites the start of the buffer and leaves the rest as it was. `bytes` must not exceed the
// length the buffer was created with, or GL rejects the whole write. The buffer stays bound to
// GL_ARRAY_BUFFER afterwards.
void GpuBuffer::write(const void* data, std::size_t bytes) const {
    gl_.BindBuffer(GL_ARRAY_BUFFER, name_);
    gl_.BufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(bytes), data);
}

namespace {

// Uploads the records into a new buffer of exactly their size. No records, or a failed allocation,
// give a result with a null buffer, which encodeFrame takes as nothing to draw for that row.
template <typename Record>
RowDrawBuffers::Records rowRecords(const GlFunctions& gl, const std::vector<Record>& records) {
    if (records.empty()) return {};
    const std::size_t bytes = records.size() * sizeof(Record);
    std::shared_ptr<GpuBuffer> buffer = GpuBuffer::create(gl, bytes);
    if (!buffer) return {};
    buffer->write(records.data(), bytes);
    return {std::move(buffer), static_cast<int>(records.size())};
}

std::vector<ImageDrawBuffer> imageDrawBuffers(const GlFunctions& gl,
                                              const std::vector<ImageDraw>& draws) {
    std::vector<ImageDrawBuffer> result;
    for (const ImageDraw& draw : draws) {
        auto records = rowRecords(gl, draw.vertices);
        // Draws without vertices or without a buffer are dropped here, which is why encodeFrame
        // can use draw.buffer without testing it.
        if (records.buffer)
            result.push_back({draw.texture, std::move(records.buffer), records.count});
    }
    return result;
}

}  // namespace

RowDrawBuffers makeRowDrawBuffers(const GlFunctions& gl, const RowDrawData& data) {
    RowDrawBuffers buffers;
    buffers.background = rowRecords(gl, data.backgroundCells);
    buffers.powerlineJoin = rowRecords(gl, data.powerlineJoinCells);
    buffers.glyphGray = rowRecords(gl, data.glyphCellsGray);
    buffers.glyphColor = rowRecords(gl, data.glyphCellsColor);
    buffers.decoration = rowRecords(gl, data.decorationCells);
    buffers.underImages = imageDrawBuffers(gl, data.underImageDraws);
    buffers.placeholderImages = imageDrawBuffers(gl, data.placeholderImageDraws);
    buffers.overImages = imageDrawBuffers(gl, data.overImageDraws);
    buffers.otherImages = imageDrawBuffers(gl, data.otherImageDraws);
    return buffers;
}

// Rounds up to a multiple of 256, then doubles from 4096 until that fits, so few distinct lengths
// occur and idle buffers match often. 1 byte gives 4096; 5000 bytes align to 5120 and give 8192.
std::size_t BufferPool::poolLength(std::size_t byteCount) {
    std::size_t length = 4096;
    const std::size_t aligned = (byteCount + 255) / 256 * 256;
    while (length < aligned)
        length *= 2;
    return length;
}

std::unique_ptr<GpuBuffer> BufferPool::dequeue(std::size_t length) {
    auto idle = available_.find(length);
    // The match is by exact length: a longer idle buffer is not used for a shorter request. With
    // nothing idle at this length a new buffer is created, which may fail and give null.
    if (idle != available_.end() && !idle->second.empty()) {
        std::unique_ptr<GpuBuffer> buffer = std::move(idle->second.back());
        idle->second.pop_back();
        return buffer;
    }
    return GpuBuffer::create(gl_, length);
}

// The pointer returned is borrowed: frameBuffers_ owns the buffer. Later calls may move the owning
// pointers within the vector but not the buffers themselves, so it stays valid until the frame's
// buffers are taken away. Null means zero bytes or a failed allocation.
const GpuBuffer* BufferPool::makeBuffer(const void* data, std::size_t bytes) {
    if (bytes == 0) return nullptr;
    std::unique_ptr<GpuBuffer> buffer = dequeue(poolLength(bytes));
    if (!buffer) return nullptr;
    buffer->write(data, bytes);
    frameBuffers_.push_back(std::move(buffer));
    return frameBuffers_.back().get();
}

void BufferPool::recycle(std::vector<std::unique_ptr<GpuBuffer>> buffers) {
    for (auto& buffer : buffers) {
        auto& idle = available_[buffer->length()];
        // Buffers beyond the limit stay in the `buffers` parameter and are deleted along with it,
        // so the GL context must be current when this is called.
        if (idle.size() < maxBuffersPerSize) idle.push_back(std::move(buffer));
    }
}

std::size_t BufferPool::idleCount(std::size_t length) const {
    auto idle = available_.find(length);
    return idle == available_.end() ? 0 : idle->second.size();
}

void encodeFrame(const GlFunctions& gl, const GpuPrograms& programs, BufferPool& pool,
                 const DrawData& data, AtlasTextures atlases, Float2 viewport, Float4 clearColor) {
    gl.ClearColor(clearColor.r, clearColor.g, clearColor.b, clearColor.a);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    auto use = [&](GpuProgram program, GLuint texture) {
        programs.use(program, viewport.x, viewport.y);
        // Texture 0 leaves the current binding alone, for programs that sample nothing and for
        // image passes that bind a texture per draw.
        if (texture != 0) gl.BindTexture(GL_TEXTURE_2D, texture);
    };
    // Copies the records into a pool buffer and draws them in one call. With `programSet` the
    // caller has already selected the program, so just the texture is switched. If no buffer can
    // be had, this draw is left out and the frame goes on.
    auto drawPooled = [&](GpuProgram program, GLuint texture, const void* records,
                          std::size_t count, std::size_t stride, bool programSet) {
        const GpuBuffer* buffer = pool.makeBuffer(records, count * stride);
        if (buffer == nullptr) return;
        if (!programSet) use(program, texture);
        if (programSet && texture != 0) gl.BindTexture(GL_TEXTURE_2D, texture);
        programs.bindRecords(program, buffer->name());
        programs.draw(program, static_cast<int>(count));
    };

    // When the whole-frame data is there, both kinds of pass return before they look at data.rows,
    // so the two forms are never mixed within a frame.
    const RowDrawData* frame = data.frame ? &*data.frame : nullptr;
    auto cellPass = [&](GpuProgram program, GLuint texture, auto frameRecords,
                        RowDrawBuffers::Records RowDrawBuffers::*rowRecords) {
        if (frame != nullptr) {
            const auto& records = frame->*frameRecords;
            if (records.empty()) return;
            drawPooled(program, texture, records.data(), records.size(), sizeof(records.front()),
                       false);
            return;
        }
        bool programSet = false;
        for (const RowDrawBuffers& row : data.rows) {
            const RowDrawBuffers::Records& records = row.*rowRecords;
            if (!records.buffer) continue;
            // The program is selected at the first row that has a buffer, so a layer that is empty
            // in all rows costs no state change, and the other rows reuse the selection.
            if (!programSet) {
                use(program, texture);
                programSet = true;
            }
            if (records.count == 0) continue;
            programs.bindRecords(program, records.buffer->name());
            programs.draw(program, records.count);
        }
    };
    // Images need a draw call apiece because their textures differ, but they share one selection
    // of the text program, made just before the first draw.
    auto imagePass = [&](std::vector<ImageDraw> RowDrawData::*frameDraws,
                         std::vector<ImageDrawBuffer> RowDrawBuffers::*rowDraws) {
        bool programSet = false;
        auto setOnce = [&] {
            if (!programSet) use(GpuProgram::text, 0);
            programSet = true;
        };
        if (frame != nullptr) {
            if (!(frame->*frameDraws).empty()) setOnce();
            for (const ImageDraw& draw : frame->*frameDraws) {
                if (draw.vertices.empty()) continue;
                drawPooled(GpuProgram::text, draw.texture, draw.vertices.data(),
                           draw.vertices.size(), sizeof(GlyphVertex), true);
            }
            return;
        }
        for (const RowDrawBuffers& row : data.rows) {
            for (const ImageDrawBuffer& draw : row.*rowDraws) {
                setOnce();
                gl.BindTexture(GL_TEXTURE_2D, draw.texture);
                programs.bindRecords(GpuProgram::text, draw.buffer->name());
                programs.draw(GpuProgram::text, draw.vertexCount);
            }
        }
    };

    // The order of these calls is the paint order: what comes later lands on top. Backgrounds come
    // before the under images, text lies over both, and the remaining images follow the
    // decorations.
    cellPass(GpuProgram::cellColor, 0, &RowDrawData::backgroundCells, &RowDrawBuffers::background);
    imagePass(&RowDrawData::underImageDraws, &RowDrawBuffers::underImages);
    cellPass(GpuProgram::cellColor, 0, &RowDrawData::powerlineJoinCells,
             &RowDrawBuffers::powerlineJoin);
    cellPass(GpuProgram::cellTextGray, atlases.grayscale, &RowDrawData::glyphCellsGray,
             &RowDrawBuffers::glyphGray);
    cellPass(GpuProgram::cellText, atlases.color, &RowDrawData::glyphCellsColor,
             &RowDrawBuffers::glyphColor);
    cellPass(GpuProgram::cellColor, 0, &RowDrawData::decorationCells, &RowDrawBuffers::decoration);
    imagePass(&RowDrawData::placeholderImageDraws, &RowDrawBuffers::placeholderImages);
    imagePass(&RowDrawData::overImageDraws, &RowDrawBuffers::overImages);
    imagePass(&RowDrawData::otherImageDraws, &RowDrawBuffers::otherImages);

    auto cursorPass = [&](GpuProgram program, GLuint texture, const auto& vertices) {
        if (vertices.empty()) return;
        drawPooled(program, texture, vertices.data(), vertices.size(), sizeof(vertices.front()),
                   false);
    };
    // The cursor comes last, over the cell it stands on. Its vertices go through the pool in both
    // forms of the frame, as they belong to no row's buffers.
    cursorPass(GpuProgram::color, 0, data.cursorColorVertices);
    cursorPass(GpuProgram::textGray, atlases.grayscale, data.cursorGlyphVerticesGray);
    cursorPass(GpuProgram::text, atlases.color, data.cursorGlyphVerticesColor);
}

}  // namespace corvane::termloom::view
