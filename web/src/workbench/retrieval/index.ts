// Retrieval shared by the assistant and the memory views: the search service over
// the native recall commands, query understanding and the search box state.
export * from './search-service';
export * from './retrieval-agent';
export { parseTimeRange, parseCount, type TimeRange } from './time-range';
export { useSearchStore, bucketOf, SEARCH_HISTORY_KEY, type ModalityBucket } from './search-store';
