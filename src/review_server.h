// The web server that offers review/ on port 8085.
#pragma once

// Starts serving in the background; failures are logged, never fatal.
void startReviewServer();
// Closes the listener and every open connection.
void stopReviewServer();
