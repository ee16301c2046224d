// Data from outside (an event's payload, a product answer, a stored file) is read field by
// field once it is known to be a plain record.
export const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);
