#include "review_server.h"

void startReviewServer() {}
void stopReviewServer() {}
