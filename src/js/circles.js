// Round-video recording and the story rings. Not here yet.
