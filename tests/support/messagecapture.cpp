/*
 * Live captures form a stack linked through m_outer with innermost at the head; the first made
 * installs handle() as Qt's message handler and remembers the earlier one, and the last destroyed
 * restores it. handle() walks the stack from innermost outward and appends the text to each
 * capture whose filter accepts it. A Drop capture ends the walk there, so outer captures and the
 * earlier handler never see that message; otherwise the earlier handler gets it last.
 */
#include "messagecapture.h"

#include <QMutex>

namespace {

// The captures alive, innermost first through m_outer, and the handler they all hand on to.
// Messages come from any thread, so one lock guards the chain and every capture's messages.
QMutex chainLock;
MessageCapture *innermost = nullptr;
QtMessageHandler handlerBefore = nullptr;

} // namespace

MessageCapture::MessageCapture(Filter filter, Mode mode)
    : m_filter(std::move(filter))
    , m_mode(mode)
{
    QMutexLocker locker(&chainLock);
    m_outer = innermost;
    innermost = this;
    // Only the outermost capture installs, so handlerBefore is always the handler from before any
    // capture existed.
    if (!m_outer)
        handlerBefore = qInstallMessageHandler(&MessageCapture::handle);
}

MessageCapture::~MessageCapture()
{
    QMutexLocker locker(&chainLock);
    Q_ASSERT_X(innermost == this, "MessageCapture", "captures end in reverse order");
    innermost = m_outer;
    if (!innermost)
        qInstallMessageHandler(handlerBefore);
}

MessageCapture::Filter MessageCapture::ofType(QtMsgType type)
{
    return [type](QtMsgType messageType, const QMessageLogContext &, const QString &) {
        return messageType == type;
    };
}

MessageCapture::Filter MessageCapture::ofCategory(const char *category)
{
    const QByteArray name(category);
    return [name](QtMsgType, const QMessageLogContext &context, const QString &) {
        // A message logged without a category never matches.
        return context.category && name == context.category;
    };
}

QStringList MessageCapture::messages() const
{
    QMutexLocker locker(&chainLock);
    return m_messages;
}

int MessageCapture::count() const
{
    QMutexLocker locker(&chainLock);
    return m_messages.size();
}

void MessageCapture::handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    QtMessageHandler next = nullptr;
    {
        QMutexLocker locker(&chainLock);
        // Example: an inner PassOn capture and an outer Drop capture both accepting a warning each
        // record it, then the outer one returns and the earlier handler is not called.
        for (MessageCapture *capture = innermost; capture; capture = capture->m_outer) {
            if (capture->m_filter && !capture->m_filter(type, context, text))
                continue;
            capture->m_messages.append(text);
            if (capture->m_mode == Drop)
                return;
        }
        // The earlier handler is called after the lock is released, so it runs without chainLock
        // held.
        next = handlerBefore;
    }
    if (next)
        next(type, context, text);
}
