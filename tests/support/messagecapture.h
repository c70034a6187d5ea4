#ifndef MESSAGECAPTURE_H
#define MESSAGECAPTURE_H

#include <QStringList>
#include <QtGlobal>

#include <functional>

// Records the messages logged while it lives, from any thread, in the order they come. The
// filter chooses which messages it keeps (all by default); every other message goes on to the
// handler that was installed before, so QTest's output and QTest::ignoreMessage still see it.
// A kept message is recorded and then dropped, or also handed on with PassOn (needed when the
// test expects it with QTest::ignoreMessage as well).
//
//     MessageCapture warnings(MessageCapture::ofType(QtWarningMsg));
//     MessageCapture lines(MessageCapture::ofCategory("vy.translation"));
//     MessageCapture all({}, MessageCapture::PassOn);
//     MessageCapture noise([](QtMsgType, const QMessageLogContext &, const QString &text) {
//         return text.contains(QLatin1String("another thread"));
//     });
//     ...
//     QCOMPARE(warnings.messages(), QStringList{"..."});
//     QCOMPARE(noise.count(), 0);
//
// It may be made before the application object. Captures nest: the innermost one sees a message
// first. They end in the reverse order of their making.
class MessageCapture
{
public:
    using Filter =
        std::function<bool(QtMsgType type, const QMessageLogContext &context, const QString &text)>;
    enum Mode { Drop, PassOn };

    explicit MessageCapture(Filter filter = {}, Mode mode = Drop);
    ~MessageCapture();

    static Filter ofType(QtMsgType type);
    static Filter ofCategory(const char *category);

    // The kept messages' texts.
    QStringList messages() const;
    int count() const;

private:
    Q_DISABLE_COPY(MessageCapture)
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text);

    const Filter m_filter;
    const Mode m_mode;
    MessageCapture *m_outer = nullptr;
    QStringList m_messages;
};

#endif // MESSAGECAPTURE_H
