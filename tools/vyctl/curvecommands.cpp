// curves list, export and plot: the clotting curves stored in table curve, each blob checked
// against its own counts before it is read.

#include "commands.h"
#include "output.h"
#include "parsing.h"

#include <curveplot.h>
#include <demoinstallation.h>

#include <analysisresult.h>
#include <profile.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QtEndian>

#include <cstdio>
#include <limits>

namespace {

// One row of table curve as read. isNull is kept apart from blob because a NULL column and a
// zero-length one both give an empty QByteArray, and checkBlob reports them differently.
struct StoredCurve
{
    qint64 id = 0;
    qint64 patientId = 0;
    QString item;
    int version = 0;
    QByteArray blob;
    bool isNull = false;
};

// Walks the blob's counts against its length, so that a count the bytes cannot hold (a
// corrupt or foreign blob) is told instead of read as zeros. Bytes after the last segment are
// allowed: the reader ignores them.
bool checkBlob(const StoredCurve &stored, QString *problem)
{
    const QByteArray &blob = stored.blob;
    if (stored.isNull) {
        *problem = QStringLiteral("its curve column is NULL");
        return false;
    }
    if (blob.size() < 8) {
        *problem = QStringLiteral("%1 bytes, shorter than the 8-byte header").arg(blob.size());
        return false;
    }
    const uchar *bytes = reinterpret_cast<const uchar *>(blob.constData());
    // The blob layout as checked here: an 8-byte header whose bytes 4 to 7 hold the segment count
    // (big-endian), then for each segment a 20-byte header whose bytes 16 to 19 hold its value
    // count, followed by 8 bytes per value.
    const quint32 segments = qFromBigEndian<quint32>(bytes + 4);
    qint64 pos = 8;
    // For example, a 52-byte blob announcing 1 segment of 3 values passes: pos goes from 8 to 28
    // to 52. The same blob announcing 4 values fails, since 32 bytes exceed the 24 left, and is
    // reported as holding 3.
    for (quint32 i = 0; i < segments; ++i) {
        // A huge segment count with few bytes fails here at the first missing header; nothing is
        // allocated from the count.
        if (pos + 20 > blob.size()) {
            *problem = QStringLiteral("%1 segments announced, but segment %2 is cut off at byte "
                                      "%3 of %4")
                           .arg(QString::number(segments), QString::number(i + 1),
                                QString::number(pos), QString::number(blob.size()));
            return false;
        }
        const quint32 values = qFromBigEndian<quint32>(bytes + pos + 16);
        pos += 20;
        // The count is widened to 64 bits before multiplying, so a value count near 2^32 cannot
        // wrap and pass.
        if (qint64(values) * 8 > blob.size() - pos) {
            *problem = QStringLiteral("segment %1 announces %2 values, the %3 bytes left hold %4")
                           .arg(QString::number(i + 1), QString::number(values),
                                QString::number(blob.size() - pos),
                                QString::number((blob.size() - pos) / 8));
            return false;
        }
        pos += qint64(values) * 8;
    }
    return true;
}

QString typeName(int type)
{
    switch (type) {
    // Only these two point types get names; any other is shown by its number, which loadCurve
    // refuses as a data error.
    case ClotCurve::RawSignal:
        return QStringLiteral("raw");
    case ClotCurve::OpticalDensity:
        return QStringLiteral("od");
    default:
        return QStringLiteral("type %1").arg(type);
    }
}

QVector<StoredCurve> selectCurves(const QString &where, const QVariant &bind, QString *error)
{
    QVector<StoredCurve> list;
    const QSqlDatabase db = Profile::instance().dataDatabase();
    // The key column's name comes from DemoInstallation::curveKey for this database. Callers write
    // "rowid" in where, and it is replaced by that name; ordering by the same column keeps
    // listings in a stable order.
    const QString key = DemoInstallation::curveKey(db);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("select %1, patientId, item, version, curve from curve ").arg(key)
                  + QString(where).replace(QLatin1String("rowid"), key)
                  + QStringLiteral(" order by ") + key);
    // An invalid bind means where has no placeholder, as in the unfiltered list.
    if (bind.isValid())
        query.addBindValue(bind);
    // On failure the list is empty and error is set, so callers test error rather than emptiness.
    if (!query.exec()) {
        *error = QStringLiteral("cannot read table curve: %1").arg(query.lastError().text());
        return list;
    }
    while (query.next()) {
        StoredCurve curve;
        curve.id = query.value(0).toLongLong();
        curve.patientId = query.value(1).toLongLong();
        curve.item = query.value(2).toString();
        curve.version = query.value(3).toInt();
        curve.isNull = query.value(4).isNull();
        curve.blob = query.value(4).toByteArray();
        list.append(curve);
    }
    return list;
}

// The curve of one row, checked: a missing row is bad input, a corrupt blob or a point type
// that is neither raw signal nor density is a data error.
Outcome loadCurve(qint64 id, StoredCurve *stored, ClotCurve *curve)
{
    QString error;
    // The id goes through a bound parameter, never into the query text.
    const QVector<StoredCurve> rows = selectCurves(QStringLiteral("where rowid = ?"), id, &error);
    if (!error.isEmpty())
        return Outcome::failure(ExitInstallation, error);
    // A missing row is a usage error, with a pointer to curves list, rather than a data error.
    if (rows.isEmpty())
        return Outcome::usage(
            QStringLiteral("no curve %1 in table curve (see vyctl curves list)").arg(id));
    *stored = rows.constFirst();
    QString problem;
    // The blob is checked before fromBuffer, so a count the bytes cannot hold is reported instead
    // of being parsed.
    if (!checkBlob(*stored, &problem))
        return Outcome::failure(
            ExitData, QStringLiteral("curve %1 is corrupt: %2").arg(QString::number(id), problem));
    *curve = ClotCurve::fromBuffer(stored->blob);
    if (curve->type() != ClotCurve::RawSignal && curve->type() != ClotCurve::OpticalDensity)
        return Outcome::failure(
            ExitData,
            QStringLiteral("curve %1 has point type %2, neither raw signal (0) nor "
                           "optical density (1)")
                .arg(QString::number(id), QString::number(int(curve->type()))));
    return Outcome();
}

bool readId(const QString &text, const char *what, qint64 *value, QString *error)
{
    // Ids range from 0 to the largest qint64; what names the argument in the error, such as "ID"
    // or "PATIENT".
    return Parsing::number(text, 0, std::numeric_limits<qint64>::max(), QLatin1String(what), value,
                           error);
}

bool parsePatient(const QStringList &args, const Options &, Request *r, QString *error)
{
    // The patient is optional: without it hasNumber stays false and curves list shows every curve.
    r->hasNumber = !args.isEmpty();
    return !r->hasNumber || readId(args.constFirst(), "PATIENT", &r->number, error);
}

bool parseId(const QStringList &args, const Options &, Request *r, QString *error)
{
    // prepare() checks minArguments (1) before parse, so args holds at least one word here.
    r->hasNumber = true;
    return readId(args.constFirst(), "ID", &r->number, error);
}

bool parsePlot(const QStringList &args, const Options &options, Request *r, QString *error)
{
    // Checked while parsing, so a missing --output is a usage error raised before the installation
    // is opened.
    if (options.output.isEmpty()) {
        *error = QStringLiteral("curves plot needs --output FILE.png");
        return false;
    }
    return parseId(args, options, r, error);
}

Outcome runList(Context &context, const Request &r, QJsonObject *json)
{
    QString error;
    const QVector<StoredCurve> rows = r.hasNumber
        ? selectCurves(QStringLiteral("where patientId = ?"), r.number, &error)
        : selectCurves(QString(), QVariant(), &error);
    if (!error.isEmpty())
        return Outcome::failure(ExitInstallation, error);
    QJsonArray list;
    const TextTable table({6, 8, -10, 7, -5, 6}, QStringLiteral(" "));
    QString text =
        table.row({QStringLiteral("id"), QStringLiteral("patient"), QStringLiteral("item"),
                   QStringLiteral("version"), QStringLiteral("type"), QStringLiteral("points")});
    int corrupt = 0;
    for (const StoredCurve &stored : rows) {
        QString problem;
        // A corrupt row is still listed with its problem and counted, instead of stopping the
        // listing.
        const bool sound = checkBlob(stored, &problem);
        const ClotCurve curve = ClotCurve::fromBuffer(stored.blob);
        QJsonObject entry;
        entry.insert(QStringLiteral("id"), stored.id);
        entry.insert(QStringLiteral("patientId"), stored.patientId);
        entry.insert(QStringLiteral("item"), stored.item);
        entry.insert(QStringLiteral("version"), stored.version);
        if (sound) {
            entry.insert(QStringLiteral("type"), typeName(curve.type()));
            entry.insert(QStringLiteral("points"), curve.size());
            entry.insert(QStringLiteral("segments"), curve.segments().size());
        } else {
            entry.insert(QStringLiteral("corrupt"), problem);
            ++corrupt;
        }
        list.append(entry);
        text += table.row(
            {padded(stored.id), padded(stored.patientId), stored.item, padded(stored.version),
             sound ? typeName(curve.type()) : QStringLiteral("-"),
             sound ? QString::number(curve.size()) : QStringLiteral("corrupt: ") + problem});
    }
    json->insert(QStringLiteral("curves"), list);
    // An empty table or patient gets a sentence instead of a header with no rows.
    if (rows.isEmpty())
        context.print(r.hasNumber
                          ? QStringLiteral("no curves stored for patient %1\n").arg(r.number)
                          : QStringLiteral("no curves stored\n"));
    else
        context.print(text);
    // The count goes to standard error, also under --json, and the command still ends with ExitOk.
    if (corrupt)
        printNote(QStringLiteral("vyctl: %1 of the curves listed are corrupt").arg(corrupt));
    return Outcome();
}

Outcome exportCurve(Context &context, const StoredCurve &stored, const ClotCurve &curve,
                    QJsonObject *json)
{
    // The density exists for the first segment only: the conversion carries the others over
    // unconverted, so their od column stays empty.
    const bool raw = curve.type() == ClotCurve::RawSignal;
    const ClotCurve od = raw ? curve.toType(ClotCurve::OpticalDensity) : curve;
    // A raw curve whose segments hold 100 and 50 values has 150 points, but only the first 100 get
    // an od value; rows 100 to 149 leave that column empty. For an od curve every row has one, and
    // the raw column is empty.
    const int converted =
        raw ? (curve.isEmpty() ? 0 : curve.segments().constFirst().values.size()) : curve.size();
    QByteArray csv = "x,raw,od\n";
    for (int i = 0; i < curve.size(); ++i) {
        const QString rawText = raw ? numberText(curve.y(i)) : QString();
        const QString odText = i < converted ? numberText(od.y(i)) : QString();
        csv += QStringLiteral("%1,%2,%3\n").arg(numberText(curve.x(i)), rawText, odText).toUtf8();
    }
    const QString &output = context.options.output;
    // Without --output the CSV itself goes to standard output, and nothing is added to the
    // document.
    if (output.isEmpty()) {
        std::fwrite(csv.constData(), 1, size_t(csv.size()), stdout);
        return Outcome();
    }
    // Writing succeeds only when every byte of the CSV was taken by the device.
    if (Outcome f = writeOutput(
            output, [&](QIODevice *device) { return device->write(csv) == csv.size(); });
        f.failed())
        return f;
    json->insert(QStringLiteral("output"), output);
    context.print(QStringLiteral("wrote %1 points of curve %2 to %3\n")
                      .arg(padded(curve.size()), padded(stored.id), output));
    return Outcome();
}

Outcome plotCurve(Context &context, const StoredCurve &stored, const ClotCurve &curve,
                  QJsonObject *json)
{
    const Options &options = context.options;
    const QString title =
        QStringLiteral("curve %1: patient %2, %3, version %4")
            .arg(padded(stored.id), padded(stored.patientId), stored.item, padded(stored.version));
    const CurvePlot plot(curve, title);
    const QImage image = plot.render(options.size);
    if (Outcome f = writeOutput(options.output,
                                [&](QIODevice *device) { return image.save(device, "PNG"); });
        f.failed())
        return f;
    // The layout is computed over the whole image rectangle of --size, and its plot area and
    // ranges go into the "plot" member.
    const CurvePlot::Layout l = plot.layout(QRectF(QPointF(0, 0), QSizeF(options.size)));
    QJsonObject geometry;
    geometry.insert(QStringLiteral("left"), l.area.left());
    geometry.insert(QStringLiteral("top"), l.area.top());
    geometry.insert(QStringLiteral("width"), l.area.width());
    geometry.insert(QStringLiteral("height"), l.area.height());
    geometry.insert(QStringLiteral("xMin"), l.xMin);
    geometry.insert(QStringLiteral("xMax"), l.xMax);
    geometry.insert(QStringLiteral("rawMin"), l.rawMin);
    geometry.insert(QStringLiteral("rawMax"), l.rawMax);
    geometry.insert(QStringLiteral("odMin"), l.odMin);
    geometry.insert(QStringLiteral("odMax"), l.odMax);
    geometry.insert(QStringLiteral("rawColour"), CurvePlot::rawColor.name());
    geometry.insert(QStringLiteral("odColour"), CurvePlot::odColor.name());
    // The baseline window is reported only when the layout has one.
    if (l.hasBaseline)
        geometry.insert(QStringLiteral("baseline"), QJsonArray{l.baselineStart, l.baselineEnd});
    json->insert(QStringLiteral("output"), options.output);
    json->insert(QStringLiteral("plot"), geometry);
    // The text summary is printed only without --json; each range is added only for a series the
    // layout has.
    if (!options.json) {
        QString text =
            QStringLiteral("wrote %1 (%2x%3): %4, %5 points\n  time %6 to %7")
                .arg(options.output, padded(options.size.width()), padded(options.size.height()),
                     title, padded(curve.size()), numberText(l.xMin), numberText(l.xMax));
        if (l.hasRaw)
            text += QStringLiteral(", raw signal %1 to %2")
                        .arg(numberText(l.rawMin), numberText(l.rawMax));
        if (l.hasOd)
            text += QStringLiteral(", optical density %1 to %2")
                        .arg(numberText(l.odMin), numberText(l.odMax));
        if (l.hasBaseline)
            text += QStringLiteral(", baseline window %1 to %2")
                        .arg(numberText(l.baselineStart), numberText(l.baselineEnd));
        printText(text + QLatin1Char('\n'));
    }
    return Outcome();
}

// Runs `write` on the stored curve of the request's id, with its row's members in `json`.
template<Outcome (*write)(Context &, const StoredCurve &, const ClotCurve &, QJsonObject *)>
Outcome onRequestedCurve(Context &context, const Request &r, QJsonObject *json)
{
    StoredCurve stored;
    ClotCurve curve;
    if (Outcome f = loadCurve(r.number, &stored, &curve); f.failed())
        return f;
    // The row's members go in before write runs, so a failed export or plot still reports which
    // curve it was.
    json->insert(QStringLiteral("id"), stored.id);
    json->insert(QStringLiteral("patientId"), stored.patientId);
    json->insert(QStringLiteral("item"), stored.item);
    json->insert(QStringLiteral("version"), stored.version);
    json->insert(QStringLiteral("type"), typeName(curve.type()));
    json->insert(QStringLiteral("points"), curve.size());
    return write(context, stored, curve, json);
}

} // namespace

QVector<Command> curveCommands()
{
    // Fields in order: name, synopsis, summary, target, minimum and maximum arguments, option
    // bits, parse, run, the data table opened first, the usage text, and drawsText. curves list
    // takes no options, so --output is refused for it, and curves plot draws text, which
    // needsGui() looks for.
    return {
        {"curves list", "[PATIENT]", "stored curves: id, patient, item, version, type, points",
         Command::Installation, 0, 1, 0, parsePatient, runList, "curve"},
        {"curves export", "ID",
         "curve ID as CSV (x, raw y, optical density y), on standard output or to --output FILE",
         Command::Installation, 1, 1, OutputOption, parseId, onRequestedCurve<exportCurve>, "curve",
         "curves export ID [--output FILE.csv]"},
        {"curves plot", "ID",
         "curve ID as a PNG plot to --output FILE (--size WxH, default 800x500)",
         Command::Installation, 1, 1, OutputOption, parsePlot, onRequestedCurve<plotCurve>, "curve",
         "curves plot ID --output FILE.png [--size WxH]", true},
    };
}
