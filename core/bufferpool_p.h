#ifndef BUFFERPOOL_P_H
#define BUFFERPOOL_P_H

//  W A R N I N G
//  -------------
// This file is not part of the vycore API. It may change from version to version.

#include <QBuffer>

// Open buffers for MessageBuilder's stream, from a small pool per thread: one builder is made
// per request, and opening a fresh QBuffer cost more than building and judging the request.
// A buffer comes back empty with the usual reserve; one that somebody connected to, or that
// changed owner, thread or mode, is deleted rather than handed to the next builder.
class BufferPool
{
public:
    // What a builder reserves; talk() offers the capacity as room for the reply.
    static constexpr int reservedSize = 128;

    static QBuffer *take();
    static void giveBack(QBuffer *buffer);
};

#endif // BUFFERPOOL_P_H
