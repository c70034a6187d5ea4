#include "savefile.h"

#include <QSaveFile>

bool saveFile(const QString &fileName, const std::function<bool(QIODevice *)> &write,
              QString *error)
{
    QSaveFile file(fileName);
    // commit() does not see a failure of the last flush of its buffer (a write cut short by a
    // full disk or a size limit), so the buffer is flushed, and checked, here.
    if (file.open(QIODevice::WriteOnly) && write(&file) && file.flush() && file.commit())
        return true;
    *error = file.errorString();
    file.cancelWriting();
    return false;
}
