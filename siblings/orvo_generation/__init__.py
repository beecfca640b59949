"""Generation components: response synthesizers and relevance filters."""
