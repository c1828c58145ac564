var state = 1;
