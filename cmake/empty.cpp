// Placeholder for a source folder that holds no code yet.
