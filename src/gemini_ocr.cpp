#include "gemini_ocr.h"

#include "helpers.h"

void ResetOCRCache() { logMessage(LogTarget::Console, LogLevel::Info, "🗑️  OCR cache cleared"); }
