// The build's public environment module: the front end has no public build-time values.
export const env = {};
