// Files the user attaches in the browser: their media type, and images
// made small enough for Claude (the longer side at most 2,576 pixels; a
// scaled or large image re-encoded as JPEG, drawn on white so that clear
// parts do not turn black).

export const ACCEPT = [
  'image/png',
  'image/jpeg',
  'image/gif',
  'image/webp',
  'application/pdf',
  'text/*',
  ...['md', 'json', 'csv', 'yaml', 'yml', 'toml', 'xml', 'js', 'ts', 'tsx', 'py', 'rs', 'go', 'java', 'c', 'cpp', 'h', 'sh', 'sql', 'log'].map((ext) => `.${ext}`),
].join(',');

export const MAX_IMAGE_SIDE = 2576;
export const MAX_IMAGE_BYTES = 3_670_016;
export const JPEG_QUALITY = 0.88;

const BY_EXTENSION: Record<string, string> = {
  pdf: 'application/pdf',
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
};

/** The file's own type, else by its extension, else plain text. */
export function mediaTypeOf(name: string, type: string): string {
  if (type !== '') return type;
  const dot = name.lastIndexOf('.');
  return (dot >= 0 && BY_EXTENSION[name.slice(dot + 1).toLowerCase()]) || 'text/plain';
}

/** The size an image is sent at. */
export function fittedSize(width: number, height: number): { width: number; height: number; scaled: boolean } {
  const longer = Math.max(width, height);
  if (longer <= MAX_IMAGE_SIDE) return { width, height, scaled: false };
  const factor = MAX_IMAGE_SIDE / longer;
  return { width: Math.round(width * factor), height: Math.round(height * factor), scaled: true };
}

/** The name with its extension replaced by ".jpg". */
export function jpegName(name: string): string {
  const dot = name.lastIndexOf('.');
  return `${dot > 0 ? name.slice(0, dot) : name}.jpg`;
}

function dataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error('The file could not be read.'));
    reader.readAsDataURL(blob);
  });
}

export interface PreparedFile {
  name: string;
  mediaType: string;
  /** Base64 of the bytes to send. */
  data: string;
  /** A data address to show, for images. */
  preview: string | null;
}

/** Reads a file for `attachment_add`, shrinking an image (not a GIF) that is too big. */
export async function prepareFile(file: File): Promise<PreparedFile> {
  let name = file.name;
  let mediaType = mediaTypeOf(file.name, file.type);
  let blob: Blob = file;
  if (mediaType.startsWith('image/') && mediaType !== 'image/gif') {
    const bitmap = await createImageBitmap(file);
    const size = fittedSize(bitmap.width, bitmap.height);
    if (size.scaled || file.size > MAX_IMAGE_BYTES) {
      const canvas = document.createElement('canvas');
      canvas.width = size.width;
      canvas.height = size.height;
      const context = canvas.getContext('2d');
      if (!context) throw new Error('The image could not be drawn.');
      context.fillStyle = '#ffffff';
      context.fillRect(0, 0, size.width, size.height);
      context.drawImage(bitmap, 0, 0, size.width, size.height);
      blob = await new Promise<Blob>((resolve, reject) =>
        canvas.toBlob((made) => (made ? resolve(made) : reject(new Error('The image could not be encoded.'))), 'image/jpeg', JPEG_QUALITY),
      );
      name = jpegName(name);
      mediaType = 'image/jpeg';
    }
    bitmap.close();
  }
  const url = await dataUrl(blob);
  const data = url.slice(url.indexOf(',') + 1);
  return { name, mediaType, data, preview: mediaType.startsWith('image/') ? `data:${mediaType};base64,${data}` : null };
}
