// Bitmap export.
#include "conversion/cvsrender.h"

u32 cvsBitmapExport(CVSHANDLE, CVSRecordReader*, const CVSRecord&, bool, u32, u32*,
                    CVSTextDescriptor*) {
  return gnkCVSErrNotImplemented;
}
