export * from './files';
export { pdfjs } from './pdfjs';
