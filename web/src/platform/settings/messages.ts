// The texts the settings layer answers a failed write with.
export const SAVE_FAILED_MESSAGE = 'The setting could not be saved.';
