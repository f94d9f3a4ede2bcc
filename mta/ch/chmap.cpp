// Engine and i18n codes as the string table's message ids.
#include "mta/ch/ch.h"
#include "mta/runtime/mtactx.h"

namespace {

struct CVSMAP {
  u32 code;
  QSTATUS msgid;
};

constexpr CVSMAP kCvsMap[] = {
    {0, 0},
    {1, 14303},
    {2, 14305},
    {3, 14309},
    {5, 14306},
    {6, 14307},
    {7, 14308},
    {8, 14310},
    {9, 14311},
    {10, 14313},
    {11, 14314},
    {12, 14315},
    {13, 14316},
    {14, 14317 | CH_MSG_FAILURE},
    {15, 14318 | CH_MSG_FAILURE},
    {16, 14320 | CH_MSG_FAILURE},
    {17, 14321 | CH_MSG_FAILURE},
    {18, 14322 | CH_MSG_FAILURE},
    {19, 14323 | CH_MSG_FAILURE},
    {20, 14324 | CH_MSG_FAILURE},
    {22, 14325 | CH_MSG_FAILURE},
    {23, 14326 | CH_MSG_FAILURE},
    {24, 14327 | CH_MSG_FAILURE},
    {25, 14328},
    {26, 14329},
    {27, 14330},
    {28, 14333 | CH_MSG_FAILURE},
};
constexpr QSTATUS kCvsUnmapped = 14301;

// i18n code n is message 14266 + n - 1; memory exhaustion fails the message only. A plug-in
// converter's overlong result (26) is a conversion error of that message.
constexpr QSTATUS kI18nFirst = 14266;
constexpr int kI18nNoMemory = 11;
constexpr int kI18nConversion = 19;
constexpr int kI18nBufferTooSmall = 26;

}  // namespace

QSTATUS CHMapCVSError(u32 engine_code) {
  for (const CVSMAP& m : kCvsMap)
    if (m.code == engine_code) return m.msgid;
  return kCvsUnmapped;
}

QSTATUS CHMapI18nError(int i18n_code) {
  if (i18n_code < 0 || i18n_code > kI18nBufferTooSmall)
    MTAAssertFailed("i18nErr >= MTAi18nE_Success && i18nErr <= MTAi18nE_BufferTooSmall",
                    CH_I18N_SOURCE_UNIT, __LINE__);
  if (i18n_code == 0) return 0;
  if (i18n_code == kI18nNoMemory) return (kI18nFirst + kI18nNoMemory - 1) | CH_MSG_FAILURE;
  if (i18n_code == kI18nBufferTooSmall)
    return (kI18nFirst + kI18nConversion - 1) | CH_MSG_FAILURE;
  return static_cast<QSTATUS>(kI18nFirst + i18n_code - 1);
}
