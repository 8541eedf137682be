export * from './files';
export { pdfjs } from './pdfjs';
export * from './thumbnails';
