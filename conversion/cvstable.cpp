// Tables: collected cell by cell, laid out at their end.
#include "conversion/cvsrender.h"

u32 cvsTableBegin(CVSRenderContext*, const CVSRecord&) { return 0; }
u32 cvsCellBegin(CVSRenderContext*, const CVSRecord&) { return 0; }
u32 cvsCellAddRecord(CVSRenderContext*, const CVSRecord&) { return 0; }
u32 cvsCellAddText(CVSRenderContext*, const std::u16string&) { return 0; }
u32 cvsTableEnd(CVSRenderContext*) { return 0; }
void cvsTableRelease(CVSRenderContext*) {}
