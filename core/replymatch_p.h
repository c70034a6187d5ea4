#ifndef REPLYMATCH_P_H
#define REPLYMATCH_P_H

//  W A R N I N G
//  -------------
// This file is not part of the vycore API. It may change from version to version.

#include "vycore_export.h"

#include <QtGlobal>

namespace Modbus {

// Whether a reply, frame check already verified and removed, answers the request that was
// sent beyond its line address and function code (which the transaction compares itself):
// - behind gates, every routing level names the module the request named at that level, and
//   the reply ends either at the module asked for, with the request's function code or its
//   exception form, or at a gate on the path that refuses with the routing exception;
// - an acknowledgement of a write echoes what it acknowledges: the address and value of a
//   single write (functions 5 and 6), start and count of a multiple write (15 and 16), the
//   whole request of a file write (21).
// Lengths are without the frame check.
VYCORE_AUTOTEST_EXPORT bool answersRequest(const uchar *request, int requestLength,
                                           const uchar *reply, int replyLength);

} // namespace Modbus

#endif // REPLYMATCH_P_H
