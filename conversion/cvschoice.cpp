// Choice lists.
#include "conversion/cvsrender.h"

u32 cvsChoiceRecord(CVSRenderContext*, CVSLineState*, const CVSRecord&) { return 0; }
void cvsChoiceMeasure(CVSRenderContext*, const CVSRecord&, i32* retbox, i32* retmarker) {
  *retbox = 0;
  *retmarker = 0;
}
